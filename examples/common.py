"""Pieces shared by the example training scripts."""
import argparse
import os
import sys

import torch
import yaml

from batching import LengthBucketBatchSampler

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)


def parse_args(description, default_config, default_run):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--config", default=os.path.join(os.path.dirname(__file__), "configs", default_config),
                        help="YAML run configuration")
    parser.add_argument("--run-name", default=default_run, help="experiment folder name under ./expts")
    parser.add_argument("--epochs", type=int, default=None, help="epochs to train (default: the config's)")
    parser.add_argument("--resume", action="store_true",
                        help="continue from the run's checkpoint-last-epoch-model.pth")
    parser.add_argument("--device", default=None, help="'cpu' or 'cuda' (default: cuda when available)")
    parser.add_argument("--threads", type=int, default=0, help="CPU threads for PyTorch (default: all)")
    return parser.parse_args()


def load_config(path):
    with open(path) as f:
        config = yaml.safe_load(f)
    # A relative dataset root is taken from the repository root, so the
    # scripts run from any folder.
    root = config["data"]["root"]
    if not os.path.isabs(root):
        config["data"]["root"] = os.path.join(ROOT, root)
    return config


def set_threads(n):
    """n > 0 threads, else one per core this process may run on."""
    torch.set_num_threads(n if n > 0 else len(os.sched_getaffinity(0)))


def loader(dataset, batch_size, shuffle, workers=0):
    return torch.utils.data.DataLoader(dataset, batch_size=batch_size, shuffle=shuffle,
                                       collate_fn=dataset.collate_fn, num_workers=workers)


def bucketed_loader(dataset, lengths, batch_size, shuffle=True, workers=0, seed=0):
    """Loader whose batches hold items of similar length (little padding); with
    `shuffle` the batches come in a new random order at every epoch, else in
    ascending length."""
    sampler = LengthBucketBatchSampler(lengths, batch_size, shuffle=shuffle, seed=seed)
    return torch.utils.data.DataLoader(dataset, batch_sampler=sampler, collate_fn=dataset.collate_fn,
                                       num_workers=workers)


def speech_lengths(dataset):
    return [feats.shape[1] for feats in dataset.feats]


def text_lengths(dataset):
    return [len(ids) for ids in dataset.transcripts_shifted]


def check_max_len(model, datasets, config_file):
    """Fails before training when an item is longer than the model's positional
    table: the speech model needs room for the longest transcript and for the
    longest utterance after the front-end's time reduction, the language model
    for the longest text."""
    needs = []
    for dataset in datasets:
        needs.append((dataset.text_max_len, f"the longest text of {dataset.partition} ({dataset.text_max_len} ids)"))
        if hasattr(dataset, "feat_max_len") and hasattr(model, "source_embedding"):
            frames = int(model.source_embedding.calculate_downsampled_length(
                torch.tensor([dataset.feat_max_len]))[0])
            needs.append((frames, f"the longest utterance of {dataset.partition} "
                                  f"({dataset.feat_max_len} frames, {frames} after time reduction)"))
    longest, what = max(needs, key=lambda need: need[0])
    if longest > model.max_len:
        raise ValueError(f"{what} does not fit the model's max_len {model.max_len}: "
                         f"set model.max_len to at least {longest} in {config_file}")


def speech_data(config, tokenizer, partitions=("train-clean-100", "dev-clean", "test-clean")):
    """The speech datasets and loaders of the given partitions, in order; the
    first is the training partition, whose statistics normalise the others."""
    from tessarin.data.junnet import ASRDataset

    data = config["data"]
    first, *others = partitions
    train_set = ASRDataset(first, data, tokenizer, True)
    stats = (train_set.global_mean, train_set.global_std) if data["norm"] == "global_mvn" else None
    sets = [train_set] + [ASRDataset(p, data, tokenizer, False, stats) for p in others]
    # Validation recognises only the first batches of its loader, so the other
    # partitions keep the dataset's order: a length-sorted loader would put the
    # shortest utterances first.
    loaders = [bucketed_loader(train_set, speech_lengths(train_set), data["batch_size"],
                               workers=data.get("NUM_WORKERS", 0))]
    loaders += [loader(s, data["batch_size"], False) for s in sets[1:]]
    return loaders


def attach_optimisation(trainer, model, config, train_loader):
    """Optimizer and scheduler from the config's `optimizer` and `scheduler` sections."""
    from tessarin.utils import create_scheduler, kelvane

    trainer.optimizer = kelvane(model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], train_loader,
                                         config["training"]["gradient_accumulation_steps"])
