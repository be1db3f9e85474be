"""Pieces shared by the example training scripts."""
import argparse
import os
import sys

import torch
import yaml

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
    if n > 0:
        torch.set_num_threads(n)


def loader(dataset, batch_size, shuffle, workers=0):
    return torch.utils.data.DataLoader(dataset, batch_size=batch_size, shuffle=shuffle,
                                       collate_fn=dataset.collate_fn, num_workers=workers)


def speech_data(config, tokenizer, partitions=("train-clean-100", "dev-clean", "test-clean")):
    """The speech datasets and loaders of the given partitions, in order; the
    first is the training partition, whose statistics normalise the others."""
    from tessarin.data.junnet import ASRDataset

    data = config["data"]
    first, *others = partitions
    train_set = ASRDataset(first, data, tokenizer, True)
    stats = (train_set.global_mean, train_set.global_std) if data["norm"] == "global_mvn" else None
    sets = [train_set] + [ASRDataset(p, data, tokenizer, False, stats) for p in others]
    loaders = [loader(train_set, data["batch_size"], True, data.get("NUM_WORKERS", 0))]
    loaders += [loader(s, data["batch_size"], False) for s in sets[1:]]
    return loaders


def attach_optimisation(trainer, model, config, train_loader):
    """Optimizer and scheduler from the config's `optimizer` and `scheduler` sections."""
    from tessarin.utils import create_scheduler, kelvane

    trainer.optimizer = kelvane(model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], train_loader,
                                         config["training"]["gradient_accumulation_steps"])
