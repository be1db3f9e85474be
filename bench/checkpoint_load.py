"""Loading a checkpoint: the trainers' checked reader against plain torch.load.

The checkpoint is a genuine one, written by BaseTrainer.save_checkpoint: a
400-layer DecoderOnlyTransformer (d_model 8) with AdamW after one step, about
19,000 archive records. Two comparisons, each on the same file in one run:

- fenwold.read_checkpoint against torch.load(path, weights_only=False);
- load_checkpoint (read, check and restore model, optimizer, scaler and
  training state) against torch.load followed by the model's and the
  optimizer's load_state_dict.

    /usr/bin/python3 bench/checkpoint_load.py [--layers 400]
"""
import argparse
import contextlib
import io
import os
import zipfile

import torch

from common import in_scratch_folder, interleaved, report

from tessarin.model import DecoderOnlyTransformer
from tessarin.trainers import fenwold


class Trainer(fenwold.BaseTrainer):
    def _train_epoch(self, dataloader):
        return {}, {}

    def _validate_epoch(self, dataloader):
        return {}, {}

    def train(self, train_dataloader, val_dataloader, epochs):
        return None

    def evaluate(self, dataloader):
        return {}


def build(layers, seed):
    torch.manual_seed(seed)
    model = DecoderOnlyTransformer(num_classes=12, d_model=8, num_heads=2, d_ff=16, num_layers=layers,
                                   dropout=0.0, max_len=8)
    config = {"training": {"use_wandb": False}, "data": {"batch_size": 2}}
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = Trainer(model, None, config, f"bench-{seed}", "run.yaml", "cpu")
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-3)
    return trainer


def run(layers):
    with open("run.yaml", "w") as f:
        f.write("training:\n  use_wandb: false\n")
    fenwold.summary = lambda model, **kwargs: ""  # the summary of 400 layers is not what is timed

    writer = build(layers, 0)
    ids = torch.randint(0, 12, (2, 4))
    writer.model(ids, torch.tensor([4, 3]))[0].sum().backward()
    writer.optimizer.step()
    writer.current_epoch, writer.best_metric = 1, 0.5
    writer.training_history.append({"epoch": 1, "train": {"loss": 1.0}, "val": {"loss": 0.5}, "lr": 1e-3})
    writer.save_checkpoint("bench.pth")
    path = str(writer.checkpoint_dir / "bench.pth")
    records = len(zipfile.ZipFile(path).infolist())
    print(f"{layers} layers: {records} records, {os.path.getsize(path) / 1e6:.1f} MB, torch {torch.__version__}")

    ours, reference = interleaved(lambda: fenwold.read_checkpoint(path),
                                  lambda: torch.load(path, weights_only=False), rounds=5, inner=1)
    report("read_checkpoint / torch.load", ours, reference, 2.0)

    loader, plain = build(layers, 1), build(layers, 2)

    def load():
        with contextlib.redirect_stdout(io.StringIO()):
            loader.load_checkpoint(path)

    def plain_load():
        record = torch.load(path, weights_only=False)
        plain.model.load_state_dict(record["model_state_dict"])
        plain.optimizer.load_state_dict(record["optimizer_state_dict"])
        plain.scaler.load_state_dict(record["scaler_state_dict"])

    ours, reference = interleaved(load, plain_load, rounds=5, inner=1)
    report("load_checkpoint / torch.load + restores", ours, reference, 1.3)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=400)
    args = parser.parse_args()
    in_scratch_folder(lambda: run(args.layers))
