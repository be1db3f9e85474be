"""Forward + backward of the speech front-end against the same stages written
directly with torch.nn modules in Python (batch 8, 400 frames, lengths 400
down to 260, 80 bins, width 128, dropout 0.1, reduction 6, each reduction
method); then the convolutional stage's fast path against its own modules
(the demo recipe's batch: 16 x 240 frames, width 128, reduction 6; bfloat16
under autocast as the trainer runs it, and float32), and the fast path's
GELU against a copy of the same tensor.
"""
import torch
import torch.nn as nn
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

from common import interleaved, report

import tessarin.model.gorvath as gorvath
from tessarin.model.gorvath import Conv2DSubsampling, SpeechEmbedding

B, T, F, D, P, R = 8, 400, 80, 128, 0.1, 6


def factors(n):
    f = int(n ** 0.5)
    while n % f:
        f -= 1
    return max(f, n // f), min(f, n // f)


class PyConv(nn.Module):
    def __init__(self, reduction):
        super().__init__()
        s1, s2 = factors(reduction)
        self.s = (s1, s2)
        self.conv = nn.Sequential(nn.Conv2d(1, D, 3, stride=(s1, 1)), nn.GELU(),
                                  nn.Conv2d(D, D, 3, stride=(s2, 1)), nn.GELU())
        self.linear_out = nn.Linear((F - 4) * D, D)
        self.dropout = nn.Dropout(P)

    def forward(self, x, x_len):
        x = self.conv(x.unsqueeze(1))
        b, c, t, f = x.shape
        x = self.dropout(self.linear_out(x.transpose(1, 2).contiguous().reshape(b, t, c * f)))
        for s in self.s:
            x_len = torch.div(x_len - 3, s, rounding_mode="floor") + 1
        return x, x_len


class PyBLSTM(nn.Module):
    def __init__(self, width, reduction):
        super().__init__()
        s1, s2 = factors(reduction)
        self.s = (s1, s2)
        self.blstm1 = nn.LSTM(width, D // 2, batch_first=True, bidirectional=True)
        self.blstm2 = nn.LSTM(D, D // 2, batch_first=True, bidirectional=True)
        self.pool1 = nn.MaxPool1d(s1, s1)
        self.pool2 = nn.MaxPool1d(s2, s2)
        self.linear_embed = nn.Linear(D, D)
        self.dropout = nn.Dropout(P)

    def forward(self, x, x_len):
        for lstm, pool, s in ((self.blstm1, self.pool1, self.s[0]), (self.blstm2, self.pool2, self.s[1])):
            packed = pack_padded_sequence(x, x_len.cpu(), batch_first=True, enforce_sorted=False)
            out, _ = lstm(packed)
            x, _ = pad_packed_sequence(out, batch_first=True, total_length=x.size(1))
            x = pool(x.transpose(1, 2)).transpose(1, 2)
            x_len = torch.div(x_len, s, rounding_mode="floor").long()
        return self.dropout(self.linear_embed(x)), x_len


class PyEmbedding(nn.Module):
    def __init__(self, method):
        super().__init__()
        self.cnn = self.blstm = None
        if method == "conv":
            self.cnn = PyConv(R)
        elif method == "lstm":
            self.blstm = PyBLSTM(F, R)
        else:
            lstm_r, conv_r = factors(R)
            self.cnn = PyConv(conv_r)
            self.blstm = PyBLSTM(D, lstm_r)

    def forward(self, x, x_len):
        if self.cnn is not None:
            x, x_len = self.cnn(x, x_len)
        if self.blstm is not None:
            x, x_len = self.blstm(x, x_len)
        return x, x_len


def step(model, x, lengths):
    def run():
        out, _ = model(x, lengths)
        out.sum().backward()
    return run


def stage_step(stage, x, lengths, fast, bf16):
    def run():
        stage._fast_path = fast
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
            out, _ = stage(x, lengths)
        out.float().sum().backward()
    return run


def fast_path():
    """The convolutional stage's fast path against its modules, on the demo
    recipe's batch."""
    torch.manual_seed(0)
    batch, frames = 16, 240
    stage = Conv2DSubsampling(F, D, 0.0, R)
    x = torch.randn(batch, frames, F)
    lengths = torch.full((batch,), frames)
    for bf16, name in ((True, "bfloat16"), (False, "float32")):
        t_fast, t_modules = interleaved(stage_step(stage, x, lengths, True, bf16),
                                        stage_step(stage, x, lengths, False, bf16))
        report(f"Conv2DSubsampling {name} fast/modules", t_fast, t_modules, 0.5)


def gelu_throughput():
    """The fast path's GELU, forward and backward, in elements per second
    against a copy of the same tensor (all three make a new tensor), on the
    first GELU's input of the demo batch: (16, 128, 80, 78) bfloat16."""
    torch.manual_seed(0)
    z = torch.randn(16, D, 80, 78).bfloat16()
    grad = torch.randn_like(z)
    # A pass takes well under a millisecond here: many short rounds, so that a
    # stray pause of the machine does not decide the median.
    t_copy, t_gelu = interleaved(lambda: z.clone(), lambda: gorvath._gelu(z), rounds=41, inner=10)
    t_copy_b, t_back = interleaved(lambda: z.clone(), lambda: gorvath._gelu_backward(grad, z), rounds=41, inner=10)
    _, t_torch = interleaved(lambda: z.clone(), lambda: torch.nn.functional.gelu(z), rounds=41, inner=10)
    n = z.numel() / 1e9
    print(f"GELU bfloat16, {z.numel() / 1e6:.1f} M elements: copy {n / t_copy:.1f} G/s, fast path forward "
          f"{n / t_gelu:.1f} G/s, backward {n / t_back:.1f} G/s, PyTorch's forward {n / t_torch:.1f} G/s")
    report("GELU forward / copy (bfloat16)", t_gelu, t_copy, 1.5)
    report("GELU backward / copy (bfloat16)", t_back, t_copy_b, 1.5)


def main():
    torch.manual_seed(0)
    x = torch.randn(B, T, F)
    lengths = torch.linspace(T, 260, B).long()
    worst = 0.0
    for method in ("conv", "lstm", "both"):
        ours = SpeechEmbedding(F, D, R, method, P)
        ref = PyEmbedding(method)
        ref.load_state_dict(ours.state_dict())
        t_ours, t_ref = interleaved(step(ours, x, lengths), step(ref, x, lengths))
        worst = max(worst, report(f"SpeechEmbedding {method} fwd+bwd", t_ours, t_ref, 1.05))
    fast_path()
    gelu_throughput()
    return worst


if __name__ == "__main__":
    main()
