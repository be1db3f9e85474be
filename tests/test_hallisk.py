"""Scheduler factory (kinds, warm-up, step conversion, report, errors) and the
schedule plot's dry run (restore, point counts, styles, gradients kept)."""
import copy
import importlib
import inspect
import math
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
from torch.optim import lr_scheduler  # noqa: E402

from tessarin.utils import create_scheduler, create_warmup_scheduler, plot_lr_schedule  # noqa: E402

from test_nimbrel_linear import run_after_reimport  # noqa: E402

hallisk = importlib.import_module("tessarin.utils.hallisk")

# show() on the Agg backend only warns that it cannot show anything, and
# PyTorch 1.13's SequentialLR warns about its own use of step(epoch).
pytestmark = pytest.mark.filterwarnings("ignore:.*non-GUI backend:UserWarning",
                                        "ignore:.*cannot be shown:UserWarning",
                                        "ignore:The epoch parameter:UserWarning")


class Loader:
    """Stands in for a DataLoader: has a length and refuses to be iterated."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __iter__(self):
        raise AssertionError("the loader must not be iterated")


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def make_optimizer(rates=(0.1, 0.01), kind=torch.optim.SGD, seed=0, **kw):
    torch.manual_seed(seed)
    params = [nn.Parameter(torch.randn(3)) for _ in rates]
    groups = [{"params": [p], "lr": lr, "name": f"p{i}"} for i, (p, lr) in enumerate(zip(params, rates))]
    return kind(groups, **kw), params


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


HEAD = ["", "📈 Configuring Learning Rate Scheduler:"]


# ---------------------------------------------------------------- factory

def test_worked_example(capsys):
    opt, _ = make_optimizer()
    cfg = {"name": "Cosine", "cosine": {"T_max": 30}, "warmup": {"enabled": True, "epochs": 3, "start_factor": 0.05}}
    before = copy.deepcopy(cfg)
    sched = create_scheduler(opt, cfg, Loader(90), 4)
    assert lines(capsys) == HEAD + [
        "├── Type: COSINE",
        "├── Cosine Annealing Settings:",
        "│   ├── T_max: 30 epochs (660 steps)",
        "│   └── Min LR: 0.0001",
        "├── Warmup Settings:",
        "│   ├── Duration: 3 epochs (66 steps)",
        "│   ├── Start Factor: 0.05",
        "│   └── End Factor: 1.0",
    ]
    assert type(sched) is lr_scheduler.SequentialLR
    warm, base = sched._schedulers
    assert type(warm) is lr_scheduler.LinearLR and type(base) is lr_scheduler.CosineAnnealingLR
    assert (warm.start_factor, warm.end_factor, warm.total_iters) == (0.05, 1.0, 66)
    assert (base.T_max, base.eta_min) == (660, 0.0001)
    assert list(sched._milestones) == [66]
    assert sched.optimizer is opt
    assert [g["lr"] for g in opt.param_groups] == pytest.approx([0.1 * 0.05, 0.01 * 0.05])
    assert cfg == before


def test_plateau_defaults(capsys):
    opt, _ = make_optimizer()
    sched = create_scheduler(opt, {"name": "REDUCE_LR", "reduce_lr": {}, "warmup": {"enabled": False}}, Loader(5))
    assert lines(capsys) == HEAD + [
        "├── Type: REDUCE_LR",
        "├── ReduceLROnPlateau Settings:",
        "│   ├── Mode: min",
        "│   ├── Factor: 0.1",
        "│   ├── Patience: 10 epochs",
        "│   ├── Threshold: 0.0001",
        "│   ├── Threshold Mode: rel",
        "│   ├── Cooldown: 0 epochs",
        "│   └── Min LR: 1e-05",
    ]
    assert type(sched) is lr_scheduler.ReduceLROnPlateau
    assert (sched.mode, sched.factor, sched.patience, sched.threshold, sched.threshold_mode, sched.cooldown,
            sched.min_lrs, sched.eps) == ("min", 0.1, 10, 0.0001, "rel", 0, [1e-05, 1e-05], 1e-08)


def test_plateau_settings_pass_through(capsys):
    opt, _ = make_optimizer()
    cfg = {"name": "reduce_lr", "reduce_lr": {"mode": "max", "factor": 0.5, "patience": 3, "threshold": 0.01,
                                              "threshold_mode": "abs", "cooldown": 2, "min_lr": 1e-06,
                                              "eps": 1e-09}}
    sched = create_scheduler(opt, cfg, Loader(7), gradient_accumulation_steps=3)
    assert lines(capsys)[4:] == ["│   ├── Mode: max", "│   ├── Factor: 0.5", "│   ├── Patience: 3 epochs",
                                 "│   ├── Threshold: 0.01", "│   ├── Threshold Mode: abs",
                                 "│   ├── Cooldown: 2 epochs", "│   └── Min LR: 1e-06"]
    assert (sched.mode, sched.factor, sched.patience, sched.threshold, sched.threshold_mode, sched.cooldown,
            sched.min_lrs, sched.eps) == ("max", 0.5, 3, 0.01, "abs", 2, [1e-06, 1e-06], 1e-09)


def test_warm_restarts_defaults_mixed_case(capsys):
    opt, _ = make_optimizer()
    sched = create_scheduler(opt, {"name": "Cosine_Warm", "cosine_warm": {}, "warmup": {"enabled": 1}},
                             Loader(90), 4)
    assert lines(capsys) == HEAD + [
        "├── Type: COSINE_WARM",
        "├── Cosine Annealing Warm Restarts Settings:",
        "│   ├── T_0: 10 epochs (220 steps)",
        "│   ├── T_mult: 2",
        "│   └── Min LR: 0.0001",
        "├── Warmup Settings:",
        "│   ├── Duration: 5 epochs (110 steps)",
        "│   ├── Start Factor: 0.1",
        "│   └── End Factor: 1.0",
    ]
    warm, base = sched._schedulers
    assert type(base) is lr_scheduler.CosineAnnealingWarmRestarts
    assert (base.T_0, base.T_mult, base.eta_min) == (220, 2, 0.0001)
    assert warm.total_iters == 110 and list(sched._milestones) == [110]


@pytest.mark.parametrize("cfg, cls, tail", [
    ({"name": "cosine", "cosine": {"T_max": 2, "eta_min": 0.001, "last_epoch": -1}},
     lr_scheduler.CosineAnnealingLR, ["├── Cosine Annealing Settings:", "│   ├── T_max: 2 epochs (20 steps)",
                                      "│   └── Min LR: 0.001", "└── Warmup: Disabled"]),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": 1, "T_mult": 3}, "warmup": {"enabled": False, "epochs": 9}},
     lr_scheduler.CosineAnnealingWarmRestarts,
     ["├── Cosine Annealing Warm Restarts Settings:", "│   ├── T_0: 1 epochs (10 steps)", "│   ├── T_mult: 3",
      "│   └── Min LR: 0.0001", "└── Warmup: Disabled"]),
])
def test_cosine_kinds_without_warmup_are_not_wrapped(cfg, cls, tail, capsys):
    opt, _ = make_optimizer()
    sched = create_scheduler(opt, cfg, Loader(10))
    assert type(sched) is cls
    assert lines(capsys)[3:] == tail


def test_fewer_batches_than_accumulation_gives_zero_steps(capsys):
    opt, _ = make_optimizer()
    sched = create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 4}, "warmup": {"enabled": True}},
                             Loader(3), 4)
    out = lines(capsys)
    assert "│   ├── T_max: 4 epochs (0 steps)" in out and "│   ├── Duration: 5 epochs (0 steps)" in out
    assert sched._schedulers[1].T_max == 0 and sched._schedulers[0].total_iters == 0


@pytest.mark.parametrize("epochs, batches, accumulation, steps", [
    (3, 10, 1, 30), (10, 90, 4, 220), (5, 90, 4, 110), (2, 3, 4, 0), (0, 7, 2, 0),
])
def test_epochs_to_steps(epochs, batches, accumulation, steps):
    assert hallisk._epochs_to_steps(epochs, Loader(batches), accumulation) == steps
    assert hallisk._epochs_to_steps(epochs=epochs, train_loader=Loader(batches),
                                    gradient_accumulation_steps=accumulation) == steps
    if accumulation == 1:
        assert hallisk._epochs_to_steps(epochs, Loader(batches)) == steps


@pytest.mark.parametrize("cfg, loader, accumulation, error, message, printed", [
    ({"cosine": {}}, Loader(4), 1, KeyError, "'name'", 0),
    ({"name": "cosine", "cosine": {}}, Loader(4), 0, ZeroDivisionError, None, 0),
    ({"name": "cosine", "cosine": {}}, object(), 1, TypeError, None, 0),
    ({"name": "reduce_lr", "warmup": {"enabled": True}}, Loader(4), 1, ValueError,
     "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable warmup or use a "
     "different scheduler (cosine, cosine_warm).", 3),
    ({"name": "reduce_lr"}, Loader(4), 1, KeyError, "'reduce_lr'", 3),
    ({"name": "Cosine", "warmup": {"enabled": True}}, Loader(4), 1, KeyError, "'cosine'", 3),
    ({"name": "cosine_warm"}, Loader(4), 1, KeyError, "'cosine_warm'", 3),
    ({"name": "step"}, Loader(4), 1, ValueError,
     "Unsupported scheduler: step. Supported: ['reduce_lr', 'cosine', 'cosine_warm']", 3),
], ids=["no-name", "zero-accumulation", "no-len", "plateau-warmup", "no-plateau-block", "no-cosine-block",
        "no-warm-block", "unsupported"])
def test_errors_and_their_moment(cfg, loader, accumulation, error, message, printed, capsys):
    opt, _ = make_optimizer()
    with pytest.raises(error) as info:
        create_scheduler(opt, cfg, loader, accumulation)
    if message is not None:
        assert str(info.value) == message
    out = lines(capsys)
    assert len(out) == printed
    if printed:
        assert out[2] == f"├── Type: {cfg['name'].upper()}"


def test_pytorch_refusal_after_kind_lines(capsys):
    opt, _ = make_optimizer()
    with pytest.raises(ValueError, match="T_0"):
        create_scheduler(opt, {"name": "cosine_warm", "cosine_warm": {"T_0": 0}, "warmup": {"enabled": True}},
                         Loader(4))
    assert lines(capsys)[-1] == "│   └── Min LR: 0.0001"


@pytest.mark.parametrize("name, block, base_cls, base_kw", [
    ("cosine", {"T_max": 3, "eta_min": 1e-4}, lr_scheduler.CosineAnnealingLR, {"T_max": 15, "eta_min": 1e-4}),
    ("cosine_warm", {"T_0": 1, "T_mult": 2, "eta_min": 1e-5}, lr_scheduler.CosineAnnealingWarmRestarts,
     {"T_0": 5, "T_mult": 2, "eta_min": 1e-5}),
])
def test_warmup_rates_match_pytorch(name, block, base_cls, base_kw, capsys):
    # 11 batches with accumulation 2: 5 steps per epoch, warm-up of 2 epochs = 10 steps.
    opt, _ = make_optimizer((0.1, 0.02))
    sched = create_scheduler(opt, {"name": name, name: block,
                                   "warmup": {"enabled": True, "epochs": 2, "start_factor": 0.2}}, Loader(11), 2)
    twin, _ = make_optimizer((0.1, 0.02))
    ref = lr_scheduler.SequentialLR(
        twin, schedulers=[lr_scheduler.LinearLR(twin, start_factor=0.2, end_factor=1.0, total_iters=10),
                          base_cls(twin, **base_kw)], milestones=[10])
    ours, theirs = [], []
    for _ in range(40):
        ours.append([g["lr"] for g in opt.param_groups])
        theirs.append([g["lr"] for g in twin.param_groups])
        opt.step(), sched.step(), twin.step(), ref.step()
    assert ours == theirs
    # First warm-up rate: base x start_factor; last warm-up step: one increment short of the base.
    assert ours[0] == pytest.approx([0.1 * 0.2, 0.02 * 0.2])
    assert ours[9] == pytest.approx([r * (0.2 + 0.8 * 9 / 10) for r in (0.1, 0.02)])
    assert ours[10] == pytest.approx([0.1, 0.02])


def test_create_warmup_scheduler_directly():
    opt, _ = make_optimizer()
    base = lr_scheduler.CosineAnnealingLR(opt, T_max=50)
    sched = create_warmup_scheduler(optimizer=opt, base_scheduler=base, warmup_config={}, train_loader=Loader(9))
    warm, inner = sched._schedulers
    assert inner is base
    assert (warm.start_factor, warm.end_factor, warm.total_iters) == (0.1, 1.0, 45)
    assert list(sched._milestones) == [45]


def test_signatures():
    assert str(inspect.signature(create_scheduler)) == \
        "(optimizer, scheduler_config, train_loader, gradient_accumulation_steps=1)"
    assert str(inspect.signature(create_warmup_scheduler)) == \
        "(optimizer, base_scheduler, warmup_config, train_loader, gradient_accumulation_steps=1)"
    assert str(inspect.signature(plot_lr_schedule)) == \
        "(scheduler, num_epochs, train_loader, gradient_accumulation_steps=1, max_groups=5)"


# ---------------------------------------------------------------- plot

def cosine_warmup(opt, loader, accumulation=1):
    return create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 3},
                                  "warmup": {"enabled": True, "epochs": 1}}, loader, accumulation)


def opt_state_equal(a, b):
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and torch.equal(a, b)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(opt_state_equal(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(opt_state_equal(x, y) for x, y in zip(a, b))
    return a == b


def drawn_lines():
    fig = plt.gcf()
    return fig, fig.axes[0].get_lines()


def train_steps(opt, sched, params, n):
    """n real updates (with gradients); returns the rates seen before each."""
    seen = []
    for _ in range(n):
        seen.append([g["lr"] for g in opt.param_groups])
        opt.zero_grad(set_to_none=True)
        sum((p ** 2).sum() for p in params).backward()
        opt.step()
        sched.step()
    return seen


def test_plot_restores_everything_and_keeps_gradients(capsys):
    loader = Loader(6)
    opt, params = make_optimizer(kind=torch.optim.AdamW, weight_decay=0.1)
    sched = cosine_warmup(opt, loader)
    twin, twin_params = make_optimizer(kind=torch.optim.AdamW, weight_decay=0.1)
    twin_sched = cosine_warmup(twin, loader)
    # Part way into training, with optimizer state and gradients held.
    train_steps(opt, sched, params, 4)
    train_steps(twin, twin_sched, twin_params, 4)
    sum((p ** 3).sum() for p in params).backward()
    grads = [p.grad for p in params]
    grad_values = [g.clone() for g in grads]
    values = [p.detach().clone() for p in params]
    sched_state = copy.deepcopy(sched.state_dict())
    opt_state = copy.deepcopy(opt.state_dict())
    capsys.readouterr()

    assert plot_lr_schedule(sched, 3, loader) is None

    assert capsys.readouterr().out == ""
    assert all(torch.equal(p, v) for p, v in zip(params, values))
    assert all(p.grad is g and torch.equal(g, v) for p, g, v in zip(params, grads, grad_values))
    assert sched.state_dict() == sched_state
    assert opt_state_equal(opt.state_dict(), opt_state)
    assert sched.optimizer is opt
    for p in params:
        p.grad = None
    assert train_steps(opt, sched, params, 20) == train_steps(twin, twin_sched, twin_params, 20)
    assert all(torch.equal(p, q) for p, q in zip(params, twin_params))


class AnnouncingCosine(lr_scheduler.CosineAnnealingLR):
    """Raises a warning of its own when SequentialLR starts it."""

    def step(self, epoch=None):
        if epoch is not None:
            warnings.warn("cosine schedule starts now", UserWarning)
        return super().step(epoch)


def warnings_of(action):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        action()
    return [(w.category, str(w.message)[:26]) for w in seen]


HAND_OVER = (UserWarning, "The epoch parameter in `sc")


def test_the_dry_run_hands_over_without_pytorchs_epoch_warning():
    opt, _ = make_optimizer()
    sched = create_warmup_scheduler(opt, AnnouncingCosine(opt, T_max=10), {"epochs": 1}, Loader(3))

    def plot():
        filters = list(warnings.filters)
        plot_lr_schedule(sched, 2, Loader(3))
        assert warnings.filters == filters

    # Only the warm-up's own hand-over is quiet, and only about its epoch argument.
    assert warnings_of(plot) == [(UserWarning, "cosine schedule starts now")]
    # Stepped by hand, PyTorch's SequentialLR still says it (both platforms do).
    for _ in range(2):
        opt.step()
        sched.step()
    opt.step()
    assert warnings_of(sched.step) == [(UserWarning, "cosine schedule starts now"), HAND_OVER]


@pytest.mark.parametrize("accumulation, points", [(1, 20), (4, 4)])
def test_plot_step_kind_points(accumulation, points):
    loader = Loader(10)
    opt, _ = make_optimizer()
    sched = cosine_warmup(opt, loader, accumulation)
    twin, _ = make_optimizer()
    twin_sched = cosine_warmup(twin, loader, accumulation)
    calls = []
    real_step = opt.step

    def counting_step(*args, **kwargs):
        calls.append(args)
        return real_step(*args, **kwargs)
    counting_step._with_counter = True  # keep the scheduler's step-order check quiet
    opt.step = counting_step

    plot_lr_schedule(sched, 2, loader, accumulation)

    assert len(calls) == points and all(c == () for c in calls)
    expected = []
    for _ in range(points):
        expected.append([g["lr"] for g in twin.param_groups])
        twin.step(), twin_sched.step()
    fig, drawn = drawn_lines()
    assert len(drawn) == 2
    for idx, line in enumerate(drawn):
        assert list(line.get_ydata()) == [rates[idx] for rates in expected]
        np.testing.assert_allclose(line.get_xdata(), np.linspace(0, 2, points))
    assert tuple(fig.get_size_inches()) == (12, 4)
    main, top = fig.axes
    assert top.get_xlim() == (0, points) and top.get_xlabel() == "Steps"
    assert (main.get_xlabel(), main.get_ylabel(), main.get_title()) == ("Epoch", "Learning Rate",
                                                                        "Learning Rate Schedule")
    assert main.get_yscale() == "log"
    assert [t.get_text() for t in main.get_legend().get_texts()] == ["Group 0", "Group 1"]


PLATEAU_METRICS = []


class RecordingPlateau(lr_scheduler.ReduceLROnPlateau):
    """A subclass still counts as the plateau kind. The log lives outside the
    instance, whose attributes the plot puts back."""

    def step(self, metrics, *args, **kwargs):
        PLATEAU_METRICS.append(metrics)
        return super().step(metrics, *args, **kwargs)


def test_plot_plateau_kind():
    opt, _ = make_optimizer((0.1,))
    sched = RecordingPlateau(opt, patience=2, factor=0.5)
    before = {k: copy.deepcopy(v) for k, v in vars(sched).items() if k != "optimizer"}

    def no_update():
        raise AssertionError("the plateau dry run must not step the optimizer")
    opt.step = no_update
    PLATEAU_METRICS.clear()

    plot_lr_schedule(sched, 6, Loader(10), gradient_accumulation_steps=4)

    assert PLATEAU_METRICS == [0.0, 1.0, 1.0, 0.0, 1.0, 1.0]
    assert all(type(m) is float for m in PLATEAU_METRICS)
    fig, (line,) = drawn_lines()
    # Epoch 3 is the third epoch in a row without improvement: the rate halves.
    assert list(line.get_ydata()) == [0.1] * 40 + [0.05] * 20
    np.testing.assert_allclose(line.get_xdata(), np.linspace(0, 6, 60))
    assert fig.axes[1].get_xlim() == (0, 60)
    assert {k: v for k, v in vars(sched).items() if k != "optimizer"} == before
    assert sched.optimizer is opt and opt.param_groups[0]["lr"] == 0.1
    # Still bound to the same optimizer: a worsening metric reduces its rate.
    for metric in [1.0, 2.0, 3.0, 4.0]:
        sched.step(metric)
    assert opt.param_groups[0]["lr"] == 0.05


@pytest.mark.parametrize("groups, max_groups, warning, drawn", [
    (7, 5, "Warning: Only showing 5 out of 7 parameter groups for clarity\n", 5),
    (5, 5, "", 5),
    (6, 6, "", 6),
    (3, 0, "Warning: Only showing 0 out of 3 parameter groups for clarity\n", 0),
    (1, 5, "", 1),
])
def test_plot_groups_and_styles(groups, max_groups, warning, drawn, capsys):
    opt, _ = make_optimizer(tuple(0.1 / (i + 1) for i in range(groups)))
    sched = cosine_warmup(opt, Loader(2))
    capsys.readouterr()
    plot_lr_schedule(sched, 1, Loader(2), max_groups=max_groups)
    assert capsys.readouterr().out == warning
    _, found = drawn_lines()
    colors = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"]
    styles = ["-", "--", "-.", ":", "-"]
    assert [(l.get_label(), l.get_color(), l.get_linestyle(), l.get_linewidth()) for l in found] == \
        [(f"Group {i}", colors[i % 5], styles[i % 5], 2) for i in range(drawn)]


@pytest.mark.filterwarnings("ignore:Attempting to set identical:UserWarning")
@pytest.mark.parametrize("epochs, batches", [(0, 10), (3, 0)])
def test_plot_without_points(epochs, batches):
    opt, _ = make_optimizer()
    sched = cosine_warmup(opt, Loader(4))
    state = copy.deepcopy(sched.state_dict())
    plot_lr_schedule(sched, epochs, Loader(batches))
    _, found = drawn_lines()
    assert all(len(line.get_ydata()) == 0 for line in found)
    assert sched.state_dict() == state


def test_failed_dry_run_gives_gradients_back():
    # A cosine period of 0 steps divides by zero at the first scheduler step.
    opt, params = make_optimizer(kind=torch.optim.SGD, momentum=0.9)
    sched = create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 0}}, Loader(5))
    sum((p ** 2).sum() for p in params).backward()
    grads = [p.grad for p in params]
    values = [p.detach().clone() for p in params]
    with pytest.raises(ZeroDivisionError):
        plot_lr_schedule(sched, 1, Loader(5))
    assert all(p.grad is g for p, g in zip(params, grads))
    assert all(torch.equal(p, v) for p, v in zip(params, values))


def test_plot_looks_up_pyplot_at_call_time(monkeypatch):
    calls = []

    class FakePlt:
        def __getattr__(self, name):
            def record(*args, **kwargs):
                calls.append(name)
                return self
            return record

    monkeypatch.setattr(hallisk, "plt", FakePlt())
    opt, _ = make_optimizer((0.1,))
    plot_lr_schedule(cosine_warmup(opt, Loader(2)), 1, Loader(2))
    assert calls == ["figure", "plot", "xlabel", "ylabel", "title", "grid", "legend", "yscale", "gca", "twiny",
                     "set_xlim", "set_xlabel", "tight_layout", "show"]


# ---------------------------------------------------------------- Python's order, types and integers

class Recording(dict):
    """A settings block that logs, into a shared list, every key it is asked for."""

    def __init__(self, log, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)

    def get(self, key, default=None):
        self.log.append(key)
        return super().get(key, default)


@pytest.mark.parametrize("name, reads", [
    ("reduce_lr", ["patience", "cooldown", "mode", "factor", "threshold", "threshold_mode", "min_lr",
                   "mode", "factor", "threshold", "threshold_mode", "min_lr", "eps"]),
    ("cosine", ["T_max", "eta_min", "eta_min", "last_epoch",
                "enabled", "epochs", "start_factor", "end_factor", "epochs", "start_factor", "end_factor"]),
    ("cosine_warm", ["T_0", "T_mult", "eta_min", "T_mult", "eta_min", "last_epoch",
                     "enabled", "epochs", "start_factor", "end_factor", "epochs", "start_factor", "end_factor"]),
])
def test_settings_are_read_in_python_order(name, reads, capsys):
    # Keyword arguments are evaluated left to right.
    log = []
    cfg = {"name": name, name: Recording(log)}
    if name != "reduce_lr":
        cfg["warmup"] = Recording(log, enabled=True)
    opt, _ = make_optimizer()
    create_scheduler(opt, cfg, Loader(4))
    assert log == reads


@pytest.mark.parametrize("cfg, message", [
    ({"name": "cosine", "cosine": {"T_max": "30"}}, "T_max must be a number, got str '30'"),
    ({"name": "cosine", "cosine": {"T_max": None}}, "T_max must be a number, got NoneType None"),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": "10"}}, "T_0 must be a number, got str '10'"),
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": True, "epochs": "3"}},
     "epochs must be a number, got str '3'"),
], ids=["T_max-str", "T_max-None", "T_0-str", "warmup-epochs"])
def test_epoch_counts_need_numbers(cfg, message, capsys):
    opt, _ = make_optimizer()
    with pytest.raises(TypeError) as info:
        create_scheduler(opt, cfg, Loader(90), 4)
    assert str(info.value) == message


def test_create_warmup_scheduler_needs_a_number_of_epochs():
    opt, _ = make_optimizer()
    with pytest.raises(TypeError, match=r"^epochs must be a number, got str '2'$"):
        create_warmup_scheduler(opt, lr_scheduler.CosineAnnealingLR(opt, T_max=5), {"epochs": "2"}, Loader(4))


@pytest.mark.parametrize("T_max, printed, steps", [
    (30.0, "30.0 epochs (660.0 steps)", 660.0),
    (np.int64(3), "3 epochs (66 steps)", np.int64(66)),
    (True, "True epochs (22 steps)", 22),
    (2 ** 70, f"{2 ** 70} epochs ({22 * 2 ** 70} steps)", 22 * 2 ** 70),
])
def test_epoch_counts_take_what_python_arithmetic_takes(T_max, printed, steps, capsys):
    opt, _ = make_optimizer()
    sched = create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": T_max}}, Loader(90), 4)
    assert f"│   ├── T_max: {printed}" in lines(capsys)
    assert sched.T_max == steps and type(sched.T_max) is type(steps)


def outcome(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the outcome itself is compared
        return type(error), str(error)
    return None


@pytest.mark.parametrize("name, key, value, build", [
    ("reduce_lr", "factor", "0.5", lambda o, v: lr_scheduler.ReduceLROnPlateau(o, factor=v)),
    ("reduce_lr", "patience", "2", lambda o, v: lr_scheduler.ReduceLROnPlateau(o, patience=v)),
    ("cosine_warm", "T_mult", "2", lambda o, v: lr_scheduler.CosineAnnealingWarmRestarts(o, T_0=4, T_mult=v)),
    ("cosine", "eta_min", None, lambda o, v: lr_scheduler.CosineAnnealingLR(o, T_max=4, eta_min=v)),
    ("warmup", "start_factor", "0.1", lambda o, v: lr_scheduler.LinearLR(o, start_factor=v)),
])
def test_values_passed_through_meet_the_schedulers_own_checks(name, key, value, build, capsys):
    # A value that only goes on to PyTorch gets PyTorch's own verdict.
    kind = "cosine" if name == "warmup" else name
    cfg = {"name": kind, kind: {}, "warmup": {"enabled": name == "warmup"}}
    cfg[name][key] = value
    opt, _ = make_optimizer()
    twin, _ = make_optimizer()
    assert outcome(lambda: create_scheduler(opt, cfg, Loader(4))) == outcome(lambda: build(twin, value))


@pytest.mark.parametrize("epochs, batches, accumulation, steps", [
    (2 ** 70, 3, 1, 3 * 2 ** 70), (4, 90, 2 ** 70, 0), (2.5, 4, 1, 10.0), (np.int64(3), 9, 2, np.int64(12)),
])
def test_epochs_to_steps_with_python_numbers(epochs, batches, accumulation, steps):
    result = hallisk._epochs_to_steps(epochs, Loader(batches), accumulation)
    assert result == steps and type(result) is type(steps)


@pytest.mark.filterwarnings("ignore:Attempting to set identical:UserWarning")
@pytest.mark.parametrize("plateau, epochs, batches, max_groups, error, warning, drawn", [
    # range() of a float is a TypeError; a huge negative count is an empty range.
    (False, 2.5, 4, 5, TypeError, "", None),
    (True, 2.5, 4, 5, TypeError, "", None),
    (True, -2 ** 70, 0, 5, None, "", 2),
    (False, 2 ** 70, 0, 5, None, "", 2),
    # The epoch axis is real-valued: a count beyond any float cannot end it.
    (False, 10 ** 400, 0, 5, OverflowError, "", None),
    (False, 1, 4, 1.5, TypeError, "Warning: Only showing 1.5 out of 2 parameter groups for clarity\n", None),
    (False, 1, 4, 2.0, None, "", 2),
    (False, 1, 4, -2 ** 70, None, f"Warning: Only showing {-2 ** 70} out of 2 parameter groups for clarity\n", 0),
    (False, 1, 4, 2 ** 70, None, "", 2),
    (False, np.int64(1), 4, np.int64(1), None, "Warning: Only showing 1 out of 2 parameter groups for clarity\n", 1),
    # Python's own error for a negative number of samples.
    (True, -3, 10, 5, ValueError, "", None),
], ids=["step-float-epochs", "plateau-float-epochs", "plateau-huge-negative-epochs", "step-huge-epochs",
        "step-epochs-beyond-float",
        "float-groups", "float-groups-not-used", "huge-negative-groups", "huge-groups", "numpy-ints", "negative-epochs"])
def test_plot_counts_behave_as_in_python(plateau, epochs, batches, max_groups, error, warning, drawn, capsys):
    opt, _ = make_optimizer()
    sched = (lr_scheduler.ReduceLROnPlateau(opt, patience=1) if plateau
             else create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 2}}, Loader(4)))
    capsys.readouterr()
    if error is None:
        plot_lr_schedule(sched, epochs, Loader(batches), max_groups=max_groups)
        assert len(drawn_lines()[1]) == drawn
    else:
        with pytest.raises(error):
            plot_lr_schedule(sched, epochs, Loader(batches), max_groups=max_groups)
    assert capsys.readouterr().out == warning


def test_survives_reimport_and_reads_its_new_namespace():
    run_after_reimport("""
        import types
        from torch.optim import lr_scheduler
        m = reimport("tessarin.utils.hallisk")
        class Cosine(lr_scheduler.CosineAnnealingLR):
            pass
        m.lr_scheduler = types.SimpleNamespace(CosineAnnealingLR=Cosine,
                                               ReduceLROnPlateau=lr_scheduler.ReduceLROnPlateau)
        shown = []
        class Plot:
            def __getattr__(self, name):
                return lambda *args, **kwargs: self
            def show(self):
                shown.append(True)
        m.plt = Plot()
        optimizer = torch.optim.SGD(torch.nn.Linear(2, 2).parameters(), lr=0.1)
        scheduler = m.create_scheduler(optimizer, {"name": "cosine", "cosine": {"T_max": 2}}, [0, 1])
        assert type(scheduler) is Cosine
        m.plot_lr_schedule(scheduler, 2, [0, 1])
        assert shown == [True]
    """)
