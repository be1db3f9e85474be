"""One ASR training batch through ASRTrainer (forward under autocast, joint
cross-entropy + CTC loss, backward, optimizer and scheduler step) against the
same work written as a plain PyTorch loop, on the same model and batches.

Each round times an epoch of the same batches both ways; the figure is the
median time per batch.

Then the demo recipe's step (examples/configs/asr_demo.yaml: d_model 128, 6
encoder and 2 decoder layers, convolutional front-end with time reduction 6;
batches of 16 x 240 frames) through ASRTrainer, with the convolutional
front-end's fast path against its modules, interleaved in one run.
"""
import contextlib
import io
import os
import tempfile

import torch
import torch.nn as nn

from common import interleaved, report

from tessarin.model import EncoderDecoderTransformer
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


def plain_epoch(model, optimizer, scheduler, batches, ctc_weight):
    ce = nn.CrossEntropyLoss(ignore_index=PAD, label_smoothing=0.1)
    ctc = nn.CTCLoss(blank=PAD, zero_infinity=True)
    model.train()
    for feats, shifted, golden, feat_lengths, lengths in batches:
        with torch.autocast("cpu", dtype=torch.bfloat16):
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


def demo_step():
    """The demo recipe's training step with the front-end's fast path and with
    its modules."""
    import yaml

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "examples", "configs", "asr_demo.yaml")) as f:
        recipe = yaml.safe_load(f)
    torch.manual_seed(0)
    config = {"training": {"gradient_accumulation_steps": 1, "use_wandb": False}, "loss": recipe["loss"],
              "data": {"num_feats": BINS, "batch_size": B}}
    model = EncoderDecoderTransformer(input_dim=BINS, num_classes=VOCAB, **recipe["model"])
    batches = Loader(make_batches(240))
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


def main():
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


if __name__ == "__main__":
    main()
