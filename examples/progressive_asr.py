"""Progressive (curriculum) training of the speech recogniser on the demo
corpus: the stages of configs/progressive_demo.yaml, then full training.

    /usr/bin/python3 examples/progressive_asr.py [--config ...] [--run-name ...] [--epochs N]
                                                 [--resume | --overwrite]

Epoch numbers run on across the stages and full training: stages of 2 and 2
epochs followed by 4 of full training use epochs 0-1, 2-3 and 4-7.

--epochs counts the run's epochs in all, stages included (default: the
stages' epochs plus the plan's full_epochs). Fewer than the stages' sum ends
the run inside the stages; more lengthens full training.

--resume finds the stage of the last checkpoint's epoch, configures it so
the stored weights fit, and goes on: the rest of that stage, the later
stages, then full training. A stage resumed partway trains its remaining
epochs on a new random subset of its share of the data (the subset is drawn
anew, not stored), and later stages draw theirs anew too; the dropout and
SpecAugment draws are new as well.
"""
# common first: it takes Ctrl-C over before the modules load.
from common import (RESUME_NOTES, Run, SetupError, announce_resume, attach_optimisation, build_model,
                    check_checkpoint_fits, check_max_len, parse_args, set_threads, skip_passes, speech_data,
                    state_shapes)

import os

import torch

from config_check import PLAN, check, fail, load_config, read_yaml

from tessarin.data.tokenizer import QvTokenizer
from tessarin.model import EncoderDecoderTransformer
from tessarin.trainers.brisvane import ASRTrainer, ProgressiveTrainer

SIDES = (("encoder", "enc_layers"), ("decoder", "dec_layers"))

EPOCHS_HELP = ("the TOTAL number of epochs of the run, stages included, epochs of earlier sessions included "
               "(default: the stages' epochs plus the plan's full_epochs)")
NOTES = RESUME_NOTES + """

A progressive run resumes in the stage of its last checkpoint: that stage is
configured first so the stored weights fit, then the rest of the stage, the
later stages and full training run. Not restored either: the random subsets
and batch orders of the stages after the checkpoint (a stage resumed partway
trains its remaining epochs on a new draw of the same share), which come from
the global random generator; full training's batches keep the uninterrupted
order."""


def load_plan(path):
    """The plan in `path` (its stages and full_epochs, checked) and the path
    of its base configuration."""
    plan = read_yaml(path)
    check(plan, PLAN, path)
    base_path = os.path.join(os.path.dirname(path), plan["base"])
    if not os.path.isfile(base_path):
        fail(path, f"base is {plan['base']!r}, and {base_path} is no file (base is taken from the plan's folder)")
    return plan, base_path


def check_stage_layers(file, stages, model):
    for i, stage in enumerate(stages):
        for side, attr in SIDES:
            n = len(getattr(model, attr))
            for index in stage[f"{side}_active_layers"]:
                if not -n <= index < n:
                    fail(file, f"stages[{i}].{side}_active_layers holds {index}; the model has {n} {side} layers "
                               f"(indices 0 to {n - 1}, or -{n} to -1)")


def check_stage_subsets(file, stages, items):
    # Every stage builds its loader, one of no epochs too.
    for i, stage in enumerate(stages):
        if int(items * stage["data_subset"]) < 1:
            fail(file, f"stages[{i}].data_subset {stage['data_subset']} keeps no utterance of the {items} "
                       "of the training partition")


def stage_ranges(stages):
    """(first epoch, end) of every stage: the epoch numbers run on across stages."""
    ranges, start = [], 0
    for stage in stages:
        ranges.append((start, start + stage["epochs"]))
        start += stage["epochs"]
    return ranges


def stage_of(epoch, ranges):
    """The index of the stage that trains `epoch`, or None for full training."""
    for i, (first, end) in enumerate(ranges):
        if first <= epoch < end:
            return i
    return None


def stage_shapes(model, stage):
    """Names and shapes of the model's state as the stage configures it: its
    active layers, numbered by their positions in the stage's lists."""
    shapes = {name: shape for name, shape in state_shapes(model.state_dict()).items()
              if name.split(".", 1)[0] not in ("enc_layers", "dec_layers")}
    for side, attr in SIDES:
        layers = getattr(model, attr)
        for position, index in enumerate(stage[f"{side}_active_layers"]):
            for name, shape in state_shapes(layers[index].state_dict()).items():
                shapes[f"{attr}.{position}.{name}"] = shape
    return shapes


def where_in_plan(epoch, stages, ranges, total):
    if epoch >= total:
        return ""
    i = stage_of(epoch, ranges)
    return " (full training)" if i is None else f" (stage {i + 1} of {len(stages)}: {stages[i]['name']})"


def run_schedule(trainer, stages, ranges, train_loader, dev_loader, start, end, configured=None):
    """Trains the plan's epochs start to end - 1: each stage's epochs on a new
    random subset of its share of the training set, then full training.
    `configured`: the index of the stage the trainer is configured for."""
    in_stages = ranges[-1][1] if ranges else 0
    if start == 0 and end >= in_stages:
        trainer.progressive_train(train_loader, dev_loader, stages)
    else:
        # Part of the stage list, as the trainer runs each stage: configure it,
        # draw its subset, run the speech trainer's own epoch loop.
        for i, (stage, (first, stop)) in enumerate(zip(stages, ranges)):
            first, stop = max(first, start), min(stop, end)
            if stop <= first:
                continue
            trainer.current_stage = i
            if configured != i:
                trainer.configure_stage(stage)
            stage_loader = trainer.get_subset_dataloader(train_loader, stage["data_subset"])
            ASRTrainer.train(trainer, stage_loader, dev_loader, epochs=stop - first)
    first = max(in_stages, start)
    if end <= first:
        return
    if first == in_stages:
        trainer.train(train_loader, dev_loader, epochs=end - first)
        return
    # Full training resumed partway: the transition would restart the best
    # value, which an uninterrupted run restarts only when full training begins.
    best = trainer.best_metric
    trainer.transition_to_full_training()
    trainer.best_metric = best
    skip_passes(train_loader, first - in_stages)
    ASRTrainer.train(trainer, train_loader, dev_loader, epochs=end - first)


def saved_stage_record(run):
    """(epoch, names and shapes of the model state) of the last checkpoint.
    A progressive resume needs the epoch before the load: the stage it falls
    in decides how the model is configured for the stored weights to fit."""
    from tessarin.trainers.fenwold import read_checkpoint

    try:
        record = read_checkpoint(run.last_checkpoint)
    except RuntimeError as error:
        raise SetupError(f"cannot resume from {run.shown_last}: {error}") from error
    epoch = record.get("epoch") if isinstance(record, dict) else None
    if (not isinstance(epoch, int) or isinstance(epoch, bool) or epoch < 0
            or not isinstance(record.get("model_state_dict"), dict)):
        raise SetupError(f"cannot resume from {run.shown_last}: it holds no epoch number or no model state")
    return epoch, state_shapes(record["model_state_dict"])


def main(argv=None):
    args = parse_args(__doc__.split("\n\n")[0], "progressive_demo.yaml", "demo-progressive", argv,
                      epochs_help=EPOCHS_HELP, notes=NOTES)
    with Run(args) as run:
        plan, base = load_plan(args.config)
        config = load_config(base, "progressive", model_class=EncoderDecoderTransformer)
        stages = plan["stages"]
        ranges = stage_ranges(stages)
        in_stages = ranges[-1][1] if ranges else 0
        total = args.epochs if args.epochs is not None else in_stages + plan["full_epochs"]
        run.claim(total)
        set_threads(args.threads)
        torch.manual_seed(0)
        data = config["data"]

        tokenizer = QvTokenizer()
        model = build_model(EncoderDecoderTransformer, config, base,
                            input_dim=data["num_feats"], num_classes=tokenizer.vocab_size)
        check_stage_layers(args.config, stages, model)
        saved_stage = None
        if args.resume:
            saved_epoch, saved_shapes = saved_stage_record(run)
            saved_stage = stage_of(saved_epoch, ranges)
            shapes = (state_shapes(model.state_dict()) if saved_stage is None
                      else stage_shapes(model, stages[saved_stage]))
            check_checkpoint_fits(saved_shapes, shapes, run.shown_last, args.config)

        train_loader, dev_loader = speech_data(config, tokenizer, base, ("train-clean-100", "dev-clean"))
        check_max_len(model, [train_loader.dataset, dev_loader.dataset], base)
        check_stage_subsets(args.config, stages, len(train_loader.dataset))

        trainer = run.make_trainer(lambda: ProgressiveTrainer(model, tokenizer, config, args.run_name,
                                                              args.config, args.device))
        attach_optimisation(trainer, model, config, train_loader)
        start = 0
        if args.resume:
            if saved_stage is not None:
                trainer.current_stage = saved_stage
                trainer.configure_stage(stages[saved_stage])
            start = run.resume(trainer)
            announce_resume(start, total, run.shown_last, where_in_plan(start, stages, ranges, total))

        run_schedule(trainer, stages, ranges, train_loader, dev_loader, start, total, saved_stage)
        validated = [h["val"] for h in trainer.training_history if "val" in h]
        if validated:
            last = validated[-1]
            print(f"\nAfter {trainer.current_epoch} epochs: dev WER {last['wer']:.2f}%, CER {last['cer']:.2f}%")


if __name__ == "__main__":
    main()
