"""One ASR training batch through ASRTrainer (forward under autocast, joint
cross-entropy + CTC loss, backward, optimizer and scheduler step) against the
same work written as a plain PyTorch loop, on the same model and batches.

Each round times an epoch of the same batches both ways; the figure is the
median time per batch.

Then the demo recipe's step (examples/configs/asr_demo.yaml: d_model 128, 6
encoder and 2 decoder layers, convolutional front-end with time reduction 6;
batches of 16 x 240 frames) through ASRTrainer, with the convolutional
front-end's fast path against its modules, interleaved in one run.

Last, the CPU training precision on the demo step: what the decision costs;
with oneDNN on, the toolkit's choice against forced bfloat16 (on a CPU where
bfloat16 is fast they are the same: same losses, same time); with oneDNN
switched off, the toolkit's choice (float32) against forced bfloat16 (what the
trainers did before they decided) and against a plain float32 loop.
"""
import contextlib
import copy
import io
import os
import tempfile
import time
import warnings

import torch
import torch.nn as nn

from common import interleaved, report

from tessarin.model import EncoderDecoderTransformer
from tessarin.trainers import precision
from tessarin.trainers.brisvane import ASRTrainer

B, FRAMES, BINS, LABELS, VOCAB = 16, 300, 80, 40, 99
N_BATCHES = 6
PAD = 0


class Tokenizer:
    pad_id, sos_id, eos_id = 0, 1, 2

    def decode(self, ids, skip_special_tokens=False):
        return " ".join(str(int(i)) for i in ids)


class Data(torch.utils.data.Dataset):
    def get_avg_chars_per_token(self):
        return 1.0

    def __len__(self):
        return N_BATCHES


def make_batches(frames=FRAMES):
    g = torch.Generator().manual_seed(0)
    batches = []
    for _ in range(N_BATCHES):
        feats = torch.randn(B, frames, BINS, generator=g)
        feat_lengths = torch.randint(frames // 2, frames + 1, (B,), generator=g)
        feat_lengths[0] = frames
        lengths = torch.randint(LABELS // 2, LABELS + 1, (B,), generator=g)
        lengths[0] = LABELS
        golden = torch.randint(3, VOCAB, (B, LABELS), generator=g)
        positions = torch.arange(LABELS)[None, :]
        golden[positions >= lengths[:, None]] = PAD
        golden[torch.arange(B), lengths - 1] = Tokenizer.eos_id
        shifted = torch.cat([torch.full((B, 1), Tokenizer.sos_id), golden[:, :-1]], dim=1)
        shifted[positions >= lengths[:, None]] = PAD
        batches.append((feats, shifted, golden, feat_lengths, lengths))
    return batches


class Loader(list):
    """A list of batches with the `dataset` member the trainer reads."""
    dataset = Data()


def plain_epoch(model, optimizer, scheduler, batches, ctc_weight, bf16=None):
    """The trainer's epoch as a plain loop; bf16 None: the toolkit's CPU choice,
    so the comparison is never bfloat16 against float32 by accident."""
    if bf16 is None:
        bf16 = precision.cpu_autocast_dtype() == torch.bfloat16
    ce = nn.CrossEntropyLoss(ignore_index=PAD, label_smoothing=0.1)
    ctc = nn.CTCLoss(blank=PAD, zero_infinity=True)
    model.train()
    for feats, shifted, golden, feat_lengths, lengths in batches:
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
            logits, _, ctc_inputs = model(feats, shifted, feat_lengths, lengths)
        loss = ce(logits.float().reshape(-1, logits.size(-1)), golden.reshape(-1))
        loss = loss + ctc_weight * ctc(ctc_inputs["log_probs"].float(), golden, ctc_inputs["lengths"], lengths)
        loss.backward()
        optimizer.step()
        scheduler.step()
        optimizer.zero_grad(set_to_none=True)


def make_trainer(model, config, tmp):
    config_file = os.path.join(tmp, "c.yaml")
    with open(config_file, "w") as f:
        f.write("bench: true\n")
    old = os.getcwd()
    os.chdir(tmp)
    try:
        with contextlib.redirect_stdout(io.StringIO()):  # the model summary
            trainer = ASRTrainer(model, Tokenizer(), config, "bench", config_file, "cpu")
    finally:
        os.chdir(old)
    trainer.optimizer = torch.optim.AdamW(model.parameters(), lr=1e-4)
    trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda s: 1.0)
    return trainer


def demo_setup():
    """The demo recipe's config, a fresh model of it and its batches."""
    import yaml

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "examples", "configs", "asr_demo.yaml")) as f:
        recipe = yaml.safe_load(f)
    torch.manual_seed(0)
    config = {"training": {"gradient_accumulation_steps": 1, "use_wandb": False}, "loss": recipe["loss"],
              "data": {"num_feats": BINS, "batch_size": B}}
    model = EncoderDecoderTransformer(input_dim=BINS, num_classes=VOCAB, **recipe["model"])
    return config, model, Loader(make_batches(240)), recipe["loss"].get("ctc_weight", 0.0)


def demo_step():
    """The demo recipe's training step with the front-end's fast path and with
    its modules."""
    config, model, batches, _ = demo_setup()
    stage = model.source_embedding.cnn

    def epoch(fast):
        def run():
            stage._fast_path = fast
            trainer._train_epoch(batches)
        return run

    with tempfile.TemporaryDirectory() as tmp:
        trainer = make_trainer(model, config, tmp)
        t_fast, t_modules = interleaved(epoch(True), epoch(False), rounds=5, inner=1)
    report("ASR demo step: fast front-end/modules", t_fast / N_BATCHES, t_modules / N_BATCHES, 0.75)


def forced(dtype, run):
    """run() with the CPU training precision forced to dtype (None: the
    toolkit's own choice)."""
    def call():
        previous = precision._force_cpu_autocast(dtype)
        try:
            return run()
        finally:
            precision._force_cpu_autocast(previous)
    return call


def decide_precision():
    """The process's CPU precision decision, timed (the first question pays)."""
    start = time.perf_counter()
    choice = precision.cpu_autocast_dtype()
    spent = time.perf_counter() - start
    print(f"CPU training precision: {choice} ({precision.cpu_autocast_reason() or 'bfloat16 is fast here'}); "
          f"decided in {spent * 1e3:.1f} ms (limit 50 ms) {'ok' if spent <= 0.05 else 'SLOW'}")


def demo_precision():
    """The CPU precision decision on the demo step, with oneDNN on and off."""
    config, model, batches, ctc_weight = demo_setup()
    start_state = {k: v.clone() for k, v in model.state_dict().items()}
    with tempfile.TemporaryDirectory() as tmp:
        trainer = make_trainer(model, config, tmp)
        optimizer_state = trainer.optimizer.state_dict()

        def restart():
            """The trainer back at the first weights and a fresh optimizer."""
            model.load_state_dict(start_state)
            trainer.optimizer.load_state_dict(optimizer_state)

        def epoch_from_start(dtype):
            """One epoch from the same weights and optimizer state: its metrics."""
            restart()
            return forced(dtype, lambda: trainer._train_epoch(batches))()[0]

        ours, bf16 = epoch_from_start(None), epoch_from_start(torch.bfloat16)
        print(f"  oneDNN on: joint loss toolkit's choice {ours['joint_loss']:.6f}, forced bfloat16 "
              f"{bf16['joint_loss']:.6f} ({'same' if ours == bf16 else 'different'})")
        t_ours, t_bf16 = interleaved(forced(None, lambda: trainer._train_epoch(batches)),
                                     forced(torch.bfloat16, lambda: trainer._train_epoch(batches)), rounds=5, inner=1)
        report("  oneDNN on: toolkit's choice/forced bf16", t_ours / N_BATCHES, t_bf16 / N_BATCHES, 1.10)

        plain = copy.deepcopy(model)
        plain.load_state_dict(start_state)
        plain_opt = torch.optim.AdamW(plain.parameters(), lr=1e-4)
        plain_sched = torch.optim.lr_scheduler.LambdaLR(plain_opt, lambda s: 1.0)
        # Both from the same start and through as many updates: a trainer many
        # updates ahead of a fresh plain model measured 1.4x slower in float32
        # on PyTorch 2.6 (the state, not the trainer: from one start they match).
        restart()
        with torch.backends.mkldnn.flags(enabled=False), warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the fallback's warning, said above when it applies
            t_ours, t_plain = interleaved(forced(None, lambda: trainer._train_epoch(batches)),
                                          lambda: plain_epoch(plain, plain_opt, plain_sched, batches, ctc_weight,
                                                              bf16=False), rounds=5, inner=1)
            # Forced bfloat16 without oneDNN is slow on PyTorch 1.13: from the
            # start again, one batch to warm up, then two timed once.
            restart()
            forced(torch.bfloat16, lambda: trainer._train_epoch(Loader(batches[:1])))()
            two = Loader(batches[1:3])
            start = time.perf_counter()
            forced(torch.bfloat16, lambda: trainer._train_epoch(two))()
            t_bf16 = (time.perf_counter() - start) / 2
            dtype_off = precision.cpu_autocast_dtype()
        print(f"  oneDNN off: the toolkit trains in {dtype_off}")
        report("  oneDNN off: toolkit's choice/plain fp32", t_ours / N_BATCHES, t_plain / N_BATCHES, 1.20)
        report("  oneDNN off: toolkit's choice/forced bf16", t_ours / N_BATCHES, t_bf16, 0.10)


def main():
    decide_precision()
    torch.manual_seed(0)
    config = {
        "training": {"gradient_accumulation_steps": 1, "use_wandb": False},
        "loss": {"label_smoothing": 0.1, "ctc_weight": 0.3},
        "data": {"num_feats": BINS, "batch_size": B},
    }
    kw = dict(input_dim=BINS, num_classes=VOCAB, time_reduction=4, reduction_method="conv", d_model=192,
              num_heads=4, d_ff=768, num_encoder_layers=4, num_decoder_layers=2, dropout=0.1)
    ours_model = EncoderDecoderTransformer(**kw)
    plain_model = EncoderDecoderTransformer(**kw)
    plain_model.load_state_dict(ours_model.state_dict())
    batches = Loader(make_batches())

    import tessarin.trainers.brisvane as brisvane
    import tqdm
    brisvane.tqdm = lambda *a, **k: tqdm.tqdm(*a, **dict(k, disable=True))

    with tempfile.TemporaryDirectory() as tmp:
        trainer = make_trainer(ours_model, config, tmp)
        plain_opt = torch.optim.AdamW(plain_model.parameters(), lr=1e-4)
        plain_sched = torch.optim.lr_scheduler.LambdaLR(plain_opt, lambda s: 1.0)

        t_ours, t_plain = interleaved(lambda: trainer._train_epoch(batches),
                                      lambda: plain_epoch(plain_model, plain_opt, plain_sched, batches, 0.3),
                                      rounds=5, inner=1)
    report("ASR training batch (trainer vs plain)", t_ours / N_BATCHES, t_plain / N_BATCHES, 1.05)
    demo_step()
    demo_precision()


if __name__ == "__main__":
    main()
