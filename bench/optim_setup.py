"""Optimizer factory and schedule-plot dry run against the same work written in
plain Python.

Model: nn.Transformer (d_model 32, 6 + 6 layers), about 180 parameters, each its
own optimizer group. Plot: cosine with warm-up over AdamW, 5 epochs of 100
batches (500 simulated updates); drawing is replaced by a no-op on both sides.
"""
import contextlib
import copy
import importlib
import io
import warnings

import matplotlib

matplotlib.use("Agg")

import torch  # noqa: E402
import torch.nn as nn  # noqa: E402

from common import interleaved, report  # noqa: E402

from tessarin.utils import create_scheduler, kelvane, plot_lr_schedule  # noqa: E402

hallisk = importlib.import_module("tessarin.utils.hallisk")

CONFIG = {
    "name": "adamw", "lr": 0.001, "weight_decay": 0.01,
    "param_groups": [
        {"name": "encoder", "patterns": ["encoder"], "lr": 0.0005, "layer_decay": {"enabled": True, "decay_rate": 0.9}},
        {"name": "decoder", "patterns": ["decoder", "dec_"]},
    ],
    "adamw": {"betas": [0.9, 0.999], "eps": 1e-08, "amsgrad": False},
}


def reference_groups(model, cfg):
    """The explicit-group path in plain Python, report included."""
    print("\n🔧 Configuring Optimizer:")
    print(f"├── Type: {cfg['name'].upper()}")
    print(f"├── Base LR: {cfg['lr']}")
    print(f"├── Weight Decay: {cfg['weight_decay']}")
    print("├── Parameter Groups:")
    groups, assigned = [], set()
    for gc in cfg["param_groups"]:
        lr = gc.get("lr", cfg["lr"])
        print(f"│   ├── Group: {gc['name']}")
        print(f"│   │   ├── LR: {lr}")
        print(f"│   │   └── Patterns: {gc['patterns']}")
        decay = gc.get("layer_decay", {})
        for name, p in model.named_parameters():
            if not p.requires_grad or not any(pat in name for pat in gc["patterns"]) or name in assigned:
                continue
            assigned.add(name)
            rate = lr * decay.get("decay_rate", 1.0) ** name.count(".") if decay.get("enabled", False) else lr
            groups.append({"params": p, "lr": rate, "name": name})
    for name, p in model.named_parameters():
        if p.requires_grad and name not in assigned:
            groups.append({"params": p, "lr": cfg["lr"], "name": name})
    print("│   └── Default Group (unmatched parameters)")
    a = cfg["adamw"]
    print("└── AdamW Specific:")
    print(f"    ├── Betas: {a['betas']}")
    print(f"    ├── Epsilon: {a['eps']}")
    print(f"    └── AMSGrad: {a['amsgrad']}")
    return torch.optim.AdamW(groups, betas=a["betas"], eps=a["eps"], weight_decay=cfg["weight_decay"],
                             amsgrad=a["amsgrad"])


def reference_dry_run(scheduler, num_epochs, n_batches, max_groups=5):
    """The step-based dry run and restore in plain Python."""
    opt = scheduler.optimizer
    s_state, o_state = copy.deepcopy(scheduler.state_dict()), copy.deepcopy(opt.state_dict())
    held = [(p, p.grad) for g in opt.param_groups for p in g["params"]]
    for p, _ in held:
        p.grad = None
    k = min(max_groups, len(opt.param_groups))
    lrs = [[] for _ in range(k)]
    for _ in range(num_epochs * n_batches):
        for i, g in enumerate(opt.param_groups[:k]):
            lrs[i].append(g["lr"])
        opt.step()
        scheduler.step()
    opt.load_state_dict(o_state)
    scheduler.load_state_dict(s_state)
    for p, g in held:
        p.grad = g
    return lrs


class NoPlot:
    def __getattr__(self, name):
        return lambda *a, **k: self


def main():
    torch.manual_seed(0)
    model = nn.Transformer(d_model=32, nhead=2, num_encoder_layers=6, num_decoder_layers=6, dim_feedforward=64)
    quiet = io.StringIO()

    def ours_opt():
        with contextlib.redirect_stdout(quiet):
            kelvane(model, CONFIG)

    def reference_opt():
        with contextlib.redirect_stdout(quiet):
            reference_groups(model, CONFIG)

    t_ours, t_ref = interleaved(ours_opt, reference_opt)
    worst = report("kelvane (explicit groups)", t_ours, t_ref, 1.10)

    loader = range(100)
    with contextlib.redirect_stdout(quiet):
        opt = kelvane(model, CONFIG)
        sched = create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 10},
                                       "warmup": {"enabled": True, "epochs": 1}}, loader)
    hallisk.plt = NoPlot()

    def ours_plot():
        with contextlib.redirect_stdout(quiet):
            plot_lr_schedule(sched, 5, loader)

    # Both sides are dominated by PyTorch's own optimizer and scheduler steps.
    warnings.filterwarnings("ignore", "The epoch parameter")
    t_ours, t_ref = interleaved(ours_plot, lambda: reference_dry_run(sched, 5, len(loader)), rounds=3, inner=1)
    worst = max(worst, report("plot_lr_schedule dry run", t_ours, t_ref, 1.10))
    return worst


if __name__ == "__main__":
    main()
