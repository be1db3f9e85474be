"""Restoring a checkpoint: what a load restored is told in the trainer's
load_status and load_errors; an undo that fails is reported with the
restore's own error."""
import pytest
import torch
from torch.optim import lr_scheduler as lr

from test_fenwold import LAST, Scaler, lm, make, summary, workdir  # noqa: F401 (fixtures)

COMPONENTS = ["model", "optimizer", "scheduler", "scaler", "training_state"]


def build_optimizer(kind, params):
    return {
        "adamw": lambda: torch.optim.AdamW(params, lr=1e-3),
        "adam": lambda: torch.optim.Adam(params, lr=1e-3),
        "amsgrad": lambda: torch.optim.Adam(params, lr=1e-3, amsgrad=True),
        "sgd": lambda: torch.optim.SGD(params, lr=1e-3, momentum=0.9),
        "sgd-plain": lambda: torch.optim.SGD(params, lr=1e-3),
    }[kind]()


def build_scheduler(kind, optimizer):
    """The kinds the scheduler factory builds (its warm-up is a LinearLR before a cosine)."""
    if kind == "warmup":
        return lr.SequentialLR(optimizer, [lr.LinearLR(optimizer, start_factor=0.1, total_iters=2),
                                           lr.CosineAnnealingLR(optimizer, T_max=5)], milestones=[2])
    return {
        "cosine": lambda: lr.CosineAnnealingLR(optimizer, T_max=5),
        "cosine_warm": lambda: lr.CosineAnnealingWarmRestarts(optimizer, T_0=3),
        "plateau": lambda: lr.ReduceLROnPlateau(optimizer, patience=0),
    }[kind]()


def trainer(optimizer, scheduler, run, seed):
    t = make(run=run, model=lm(seed=seed))
    t.optimizer = build_optimizer(optimizer, t.model.parameters())
    t.scheduler = build_scheduler(scheduler, t.optimizer)
    return t


def step(t):
    """One optimizer step and one scheduler step, as the trainers take them."""
    t.optimizer.zero_grad(set_to_none=True)
    t.model(torch.randint(0, 12, (2, 4)), torch.tensor([4, 3]))[0].sum().backward()
    t.optimizer.step()
    if isinstance(t.scheduler, lr.ReduceLROnPlateau):
        t.scheduler.step(1.0)
    else:
        t.scheduler.step()


# --- what the caller is told ------------------------------------------------------


def test_load_status_is_new_for_every_call(workdir, summary, capsys):
    t = trainer("adamw", "warmup", "run", seed=0)
    t.save_checkpoint(LAST)
    t.load_checkpoint(LAST)
    first = t.load_status
    assert first == dict.fromkeys(COMPONENTS, True) and list(first) == COMPONENTS and t.load_errors == {}
    with pytest.raises(FileNotFoundError):
        t.load_checkpoint("nope.pth")
    assert t.load_status == {} and t.load_errors == {} and t.load_status is not first
    (t.checkpoint_dir / "bad.pth").write_text("not a checkpoint")
    with pytest.raises(RuntimeError, match="^Failed to load checkpoint file: "):
        t.load_checkpoint("bad.pth")
    assert t.load_status == {} and t.load_errors == {}


def test_load_status_without_a_scheduler_entry(workdir, summary, capsys):
    # No scheduler restore attempted: no entry for it.
    t = make(model=lm())
    t.optimizer = build_optimizer("adamw", t.model.parameters())
    t.save_checkpoint(LAST)
    u = trainer("adamw", "warmup", "other", seed=2)
    u.load_checkpoint(t.last_model_path)
    assert list(u.load_status) == ["model", "optimizer", "scaler", "training_state"]
    assert all(u.load_status.values()) and u.load_errors == {}


def test_load_status_is_filled_before_nothing_loaded_is_raised(workdir, summary, capsys):
    t = trainer("adamw", "warmup", "run", seed=0)
    torch.save({}, t.checkpoint_dir / "empty.pth")
    capsys.readouterr()
    with pytest.raises(RuntimeError, match="^Failed to load any checkpoint components$"):
        t.load_checkpoint("empty.pth")
    assert t.load_status == {"model": False, "optimizer": False, "scaler": False, "training_state": False}
    assert t.load_errors == {"model": "'model_state_dict'", "optimizer": "the model state did not load",
                             "scaler": "'scaler_state_dict'", "training_state": "'epoch'"}
    assert capsys.readouterr().out.splitlines() == [
        f"Warning: Failed to load {label} state: {t.load_errors[name]}"
        for name, label in [("model", "model"), ("optimizer", "optimizer"), ("scaler", "scaler"),
                            ("training_state", "training")]]


# --- an undo that fails -------------------------------------------------------------


class Stubborn(torch.optim.AdamW):
    """An optimizer whose restore fails once it has replaced the state, and
    which then no longer lets its attributes be put back."""

    locked = False

    def __getattribute__(self, name):
        if name == "__dict__" and object.__getattribute__(self, "locked"):
            raise RuntimeError("the optimizer is locked")
        return super().__getattribute__(name)

    def load_state_dict(self, state_dict):
        super().load_state_dict(state_dict)
        self.locked = True
        raise ValueError("refused half-way")


class RefusingScaler(Scaler):
    def load_state_dict(self, state):
        raise ValueError("the scaler refuses")


def refuse(state):
    raise ValueError("the model refuses")


@pytest.mark.parametrize("component, message", [
    ("model", "the model refuses; putting the model's previous weights back failed too: the model refuses"),
    ("optimizer", "refused half-way; putting the optimizer's previous state back failed too: the optimizer is locked"),
    ("scaler", "the scaler refuses; putting the scaler's previous state back failed too: the scaler refuses"),
])
def test_failed_undo_is_reported_with_the_restores_error(workdir, summary, capsys, monkeypatch, component, message):
    t = trainer("adamw", "warmup", "run", seed=0)
    t.scaler = Scaler(4.0)
    step(t)
    t.save_checkpoint(LAST)
    u = trainer("adamw", "warmup", "other", seed=3)
    if component == "model":
        monkeypatch.setattr(u.model, "load_state_dict", refuse)
    elif component == "optimizer":
        u.optimizer = Stubborn(u.model.parameters(), lr=1e-3)
        u.scheduler = build_scheduler("warmup", u.optimizer)
    u.scaler = RefusingScaler(2.0) if component == "scaler" else Scaler(2.0)
    capsys.readouterr()
    u.load_checkpoint(t.last_model_path)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"Warning: Failed to load {component} state: {message}"
    assert u.load_errors[component] == message and u.load_status[component] is False
    assert lines[-1].startswith("Failed to load: ") and component in lines[-1]
