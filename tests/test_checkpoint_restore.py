"""Restoring the optimizer and the scheduler from a checkpoint.

A component is reported loaded only when its next step runs: a state that
would stop the optimizer's or the scheduler's step is refused with a message
naming the entry, and the component stays as it was. Each case writes the
trainer's own checkpoint, edits one entry, loads it into a trainer of the
given kinds, and then takes one optimizer step and one scheduler step. What a
load restored is told in the trainer's load_status and load_errors; an undo
that fails is reported with the restore's own error."""
import pytest
import torch
from torch.optim import lr_scheduler as lr
from torch.optim import optimizer as optimizer_module

from test_fenwold import LAST, Scaler, lm, make, summary, workdir  # noqa: F401 (fixtures)

COMPONENTS = ["model", "optimizer", "scheduler", "scaler", "training_state"]
TORCH_1 = torch.__version__.startswith("1.")


def build_optimizer(kind, params):
    return {
        "adamw": lambda: torch.optim.AdamW(params, lr=1e-3),
        "adam": lambda: torch.optim.Adam(params, lr=1e-3),
        "amsgrad": lambda: torch.optim.Adam(params, lr=1e-3, amsgrad=True),
        "sgd": lambda: torch.optim.SGD(params, lr=1e-3, momentum=0.9),
        "sgd-plain": lambda: torch.optim.SGD(params, lr=1e-3),
    }[kind]()


class Rise:
    """A rate function with a state of its own, which LambdaLR saves and
    restores (its __dict__): rises to its peak at step `k`, undefined there."""

    def __init__(self, k):
        self.k = k

    def __call__(self, epoch):
        return min(1.0, 1.0 / (self.k - epoch))


def build_scheduler(kind, optimizer):
    """The kinds the scheduler factory builds (its warm-up is a LinearLR before a cosine)."""
    if kind == "warmup":
        return lr.SequentialLR(optimizer, [lr.LinearLR(optimizer, start_factor=0.1, total_iters=2),
                                           lr.CosineAnnealingLR(optimizer, T_max=5)], milestones=[2])
    return {
        "cosine": lambda: lr.CosineAnnealingLR(optimizer, T_max=5),
        "cosine_warm": lambda: lr.CosineAnnealingWarmRestarts(optimizer, T_0=3),
        "plateau": lambda: lr.ReduceLROnPlateau(optimizer, patience=0),
        "lambda": lambda: lr.LambdaLR(optimizer, Rise(5)),
    }[kind]()


def trainer(optimizer, scheduler, run, seed):
    t = make(run=run, model=lm(seed=seed))
    t.optimizer = build_optimizer(optimizer, t.model.parameters())
    t.scheduler = build_scheduler(scheduler, t.optimizer)
    return t


def step_optimizer(t):
    t.optimizer.zero_grad(set_to_none=True)
    t.model(torch.randint(0, 12, (2, 4)), torch.tensor([4, 3]))[0].sum().backward()
    t.optimizer.step()


def step(t):
    """One optimizer step and one scheduler step, as the trainers take them."""
    step_optimizer(t)
    if isinstance(t.scheduler, lr.ReduceLROnPlateau):
        t.scheduler.step(1.0)
    else:
        t.scheduler.step()


def plain(value):
    if isinstance(value, torch.Tensor):
        return ("tensor", str(value.dtype), tuple(value.shape), value.detach().double().flatten().tolist())
    if isinstance(value, dict):
        return [(plain(k), plain(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return repr(value)


def values(state):
    """An optimizer's per-parameter state as numbers, whatever their types."""
    return {k: {n: None if v is None else torch.as_tensor(v).double().flatten().tolist() for n, v in s.items()}
            for k, s in state.items()}


def fingerprint(t):
    return {"optimizer": plain(t.optimizer.state_dict()), "scheduler": plain(t.scheduler.state_dict())}


def write_checkpoint(optimizer, scheduler, edit):
    """The checkpoint the trainer writes after one step (epoch 2), with `edit`
    applied to the record; its path."""
    torch.manual_seed(1)
    writer = trainer(optimizer, scheduler, "writer", seed=1)
    step(writer)
    writer.current_epoch = 2
    writer.save_checkpoint(LAST)
    record = torch.load(writer.last_model_path, weights_only=False)   # the test's own file
    edit(record)
    path = writer.checkpoint_dir / "edited.pth"
    torch.save(record, path)
    return str(path), record


# --- editing a record ----------------------------------------------------------


def set_entries(mapping, entries):
    """Sets entries of `mapping`; the string "drop" removes one instead."""
    for name, value in entries.items():
        if isinstance(value, str) and value == "drop":
            del mapping[name]
        else:
            mapping[name] = value


def in_state(**entries):
    """Sets (or, given as "drop", removes) entries of parameter 0's state."""
    return lambda record: set_entries(record["optimizer_state_dict"]["state"][0], entries)


def in_group(**settings):
    return lambda record: set_entries(record["optimizer_state_dict"]["param_groups"][0], settings)


def every_step(make_value):
    def edit(record):
        for state in record["optimizer_state_dict"]["state"].values():
            state["step"] = make_value(state["step"])
    return edit


def one_step_a_number(record):
    record["optimizer_state_dict"]["state"][1]["step"] = float(record["optimizer_state_dict"]["state"][1]["step"])


def in_scheduler(inner=None, **values):
    def edit(record):
        state = record["scheduler_state_dict"]
        if inner is not None:
            state = state["_schedulers"][inner]
        state.update(values)
    return edit


def unchanged(record):
    pass


def case(edit, refused=None, message=None, saved=("adamw", "warmup"), loading=None):
    return dict(edit=edit, refused=refused, message=message, saved=saved, loading=loading or saved)


def optimizer_refused(edit, message, **kw):
    return case(edit, "optimizer", message, **kw)


def scheduler_refused(edit, message, **kw):
    return case(edit, "scheduler", message, **kw)


KEEPS = "as this AdamW's step keeps it"
OWN_GROUP = "as in this optimizer's own group"
OWN_STATE = "as in this scheduler's own state"

CASES = {
    # Genuine checkpoints of every optimizer and scheduler kind load whole.
    "adamw-warmup": case(unchanged),
    "adam-cosine": case(unchanged, saved=("adam", "cosine")),
    "amsgrad-cosine_warm": case(unchanged, saved=("amsgrad", "cosine_warm")),
    "sgd-plateau": case(unchanged, saved=("sgd", "plateau")),
    "sgd-without-momentum-warmup": case(unchanged, saved=("sgd-plain", "warmup")),
    # Entries the step reads, which load_state_dict converts to what it keeps.
    "steps-as-numbers": case(every_step(float)),
    "exp_avg-float64": case(in_state(exp_avg=torch.zeros(12, 8, dtype=torch.float64))),
    "step-float64": case(every_step(lambda s: s.double())),
    # A verbose scheduler's copy, stepped by the checks, prints nothing.
    "scheduler-verbose": case(in_scheduler(verbose=True), saved=("adamw", "cosine")),
    # Per-parameter state: the entries, kinds and element types the step reads.
    "exp_avg-none": optimizer_refused(
        in_state(exp_avg=None), f"the optimizer state's 'exp_avg' of parameter 0 is a NoneType, not a tensor {KEEPS}"),
    "exp_avg-number": optimizer_refused(
        in_state(exp_avg=0.5), f"the optimizer state's 'exp_avg' of parameter 0 is a float, not a tensor {KEEPS}"),
    "exp_avg-missing": optimizer_refused(
        in_state(exp_avg="drop"), "the optimizer state of parameter 0 has no 'exp_avg', which this AdamW's step reads"),
    "exp_avg_sq-missing": optimizer_refused(
        in_state(exp_avg_sq="drop"),
        "the optimizer state of parameter 0 has no 'exp_avg_sq', which this AdamW's step reads"),
    "only-step": optimizer_refused(
        in_state(exp_avg="drop", exp_avg_sq="drop"),
        "the optimizer state of parameter 0 has no 'exp_avg', which this AdamW's step reads"),
    "step-none": optimizer_refused(
        in_state(step=None), f"the optimizer state's 'step' of parameter 0 is a NoneType, not a tensor {KEEPS}"),
    "step-bool": optimizer_refused(
        in_state(step=torch.tensor(True)),
        f"the optimizer state's 'step' of parameter 0 is a torch.bool tensor, not torch.float32 {KEEPS}"),
    "step-complex": optimizer_refused(
        in_state(step=torch.tensor(1 + 0j)),
        f"the optimizer state's 'step' of parameter 0 is a torch.complex64 tensor, not torch.float32 {KEEPS}"),
    "step-int8": optimizer_refused(
        in_state(step=torch.tensor(1, dtype=torch.int8)),
        f"the optimizer state's 'step' of parameter 0 is a torch.int8 tensor, not torch.float32 {KEEPS}"),
    "step-float16": optimizer_refused(
        in_state(step=torch.tensor(1, dtype=torch.float16)),
        f"the optimizer state's 'step' of parameter 0 is a torch.float16 tensor, not torch.float32 {KEEPS}"),
    "step-of-two-counts": optimizer_refused(
        in_state(step=torch.ones(2)), f"the optimizer state's 'step' of parameter 0 has size (2,), not () {KEEPS}"),
    # PyTorch 1.13 turns the counts into tensors only when the first state's is
    # a number; PyTorch 2 turns each.
    "one-step-a-number": case(one_step_a_number, *(
        ("optimizer", f"the optimizer state's 'step' of parameter 1 is a float, not a tensor {KEEPS}")
        if TORCH_1 else (None, None))),
    "amsgrad-without-max_exp_avg_sq": optimizer_refused(
        in_group(amsgrad=True),
        "the optimizer state of parameter 0 has no 'max_exp_avg_sq', which this AdamW's step reads"),
    # Group settings: the optimizer's own, of the same kinds, with which it can step here.
    "lr-none": optimizer_refused(
        in_group(lr=None), f"the optimizer state's param_groups[0]'s lr is a NoneType, not a number {OWN_GROUP}"),
    "eps-none": optimizer_refused(
        in_group(eps=None), f"the optimizer state's param_groups[0]'s eps is a NoneType, not a number {OWN_GROUP}"),
    "weight_decay-none": optimizer_refused(
        in_group(weight_decay=None),
        f"the optimizer state's param_groups[0]'s weight_decay is a NoneType, not a number {OWN_GROUP}"),
    "betas-none": optimizer_refused(
        in_group(betas=None), f"the optimizer state's param_groups[0]'s betas is a NoneType, not a list {OWN_GROUP}"),
    "beta-none": optimizer_refused(
        in_group(betas=(None, 0.999)),
        f"the optimizer state's param_groups[0]'s betas[0] is a NoneType, not a number {OWN_GROUP}"),
    "foreach-false": case(in_group(foreach=False)),
    "capturable-on-cpu": optimizer_refused(
        in_group(capturable=True),
        "the optimizer state's param_groups[0]'s capturable is True, with which this AdamW cannot step on cpu"),
    "group-without-lr": optimizer_refused(
        in_group(lr="drop"), "the optimizer state's param_groups[0] lacks 'lr', a setting of every group of this AdamW"),
    "group-without-betas": optimizer_refused(
        in_group(betas="drop"),
        "the optimizer state's param_groups[0] lacks 'betas', a setting of every group of this AdamW"),
    # Another kind of optimizer's state.
    "adamw-saved-sgd-loading": optimizer_refused(
        unchanged, "the optimizer state's param_groups[0] lacks 'momentum', a setting of every group of this SGD",
        loading=("sgd", "warmup")),
    "sgd-saved-adamw-loading": optimizer_refused(
        unchanged, "the optimizer state's param_groups[0] lacks 'betas', a setting of every group of this AdamW",
        saved=("sgd", "warmup"), loading=("adamw", "warmup")),
    # Scheduler state: values of the kinds its own has, with which it can step.
    "last_epoch-none": scheduler_refused(
        in_scheduler(last_epoch=None), f"the scheduler state's last_epoch is a NoneType, not a number {OWN_STATE}"),
    "milestones-none": scheduler_refused(
        in_scheduler(_milestones=None), f"the scheduler state's _milestones is a NoneType, not a list {OWN_STATE}"),
    "warmup-start_factor-none": scheduler_refused(
        in_scheduler(0, start_factor=None),
        f"the scheduler state's _schedulers[0]['start_factor'] is a NoneType, not a number {OWN_STATE}"),
    "cosine-base_lrs-none": scheduler_refused(
        in_scheduler(1, base_lrs=None),
        f"the scheduler state's _schedulers[1]['base_lrs'] is a NoneType, not a list {OWN_STATE}"),
    "cosine-T_max-none": scheduler_refused(
        in_scheduler(1, T_max=None),
        f"the scheduler state's _schedulers[1]['T_max'] is a NoneType, not a number {OWN_STATE}"),
    # The cosine after the warm-up divides by its T_max only once it is handed over.
    "cosine-after-warmup-T_max-0": scheduler_refused(
        in_scheduler(1, T_max=0),
        "the scheduler state's _schedulers[1]['T_max'] is 0, with which this SequentialLR cannot step"),
    "cosine-T_max-0": scheduler_refused(
        in_scheduler(T_max=0), "the scheduler state's T_max is 0, with which this CosineAnnealingLR cannot step",
        saved=("adamw", "cosine")),
    # The plateau scheduler's best value and counters.
    "plateau-best-none": scheduler_refused(
        in_scheduler(best=None), f"the scheduler state's best is a NoneType, not a number {OWN_STATE}",
        saved=("adamw", "plateau")),
    "plateau-num_bad_epochs-none": scheduler_refused(
        in_scheduler(num_bad_epochs=None),
        f"the scheduler state's num_bad_epochs is a NoneType, not a number {OWN_STATE}", saved=("adamw", "plateau")),
    "plateau-min_lrs-none": scheduler_refused(
        in_scheduler(min_lrs=None), f"the scheduler state's min_lrs is a NoneType, not a list {OWN_STATE}",
        saved=("adamw", "plateau")),
    # A refused state leaves the rate function's own state as it was too.
    "lambda-function-state": scheduler_refused(
        in_scheduler(last_epoch=5, lr_lambdas=[{"k": 7}]),
        "the scheduler state's last_epoch is 5, with which this LambdaLR cannot step", saved=("adamw", "lambda")),
    # Another kind of scheduler's state.
    "cosine-saved-cosine_warm-loading": scheduler_refused(
        unchanged, "the scheduler state has a key 'T_max' that this scheduler's own state does not have",
        saved=("adamw", "cosine"), loading=("adamw", "cosine_warm")),
}


# SequentialLR of PyTorch 1.13 steps its inner schedulers with an epoch argument.
@pytest.mark.filterwarnings("ignore:The epoch parameter")
@pytest.mark.parametrize("name", list(CASES))
def test_restored_component_steps_or_is_refused_unchanged(workdir, summary, capsys, name):
    c = CASES[name]
    path, record = write_checkpoint(*c["saved"], c["edit"])
    t = trainer(*c["loading"], "loader", seed=5)
    before = fingerprint(t)
    capsys.readouterr()
    t.load_checkpoint(path)
    lines = capsys.readouterr().out.splitlines()
    if c["refused"] is None:
        assert lines == ["Checkpoint loaded from epoch 2", "Successfully loaded: " + ", ".join(COMPONENTS)]
        assert t.load_status == dict.fromkeys(COMPONENTS, True) and t.load_errors == {}
        assert values(t.optimizer.state_dict()["state"]) == values(record["optimizer_state_dict"]["state"])
        assert plain(t.scheduler.state_dict()) == plain(record["scheduler_state_dict"])
        # The checks stepped copies: the rates are the record's.
        assert [g["lr"] for g in t.optimizer.param_groups] == [
            g["lr"] for g in record["optimizer_state_dict"]["param_groups"]]
    else:
        component = c["refused"]
        loaded = [name for name in COMPONENTS if name != component]
        assert lines == [f"Warning: Failed to load {component} state: {c['message']}",
                         "Checkpoint loaded from epoch 2", "Successfully loaded: " + ", ".join(loaded),
                         f"Failed to load: {component}"]
        assert fingerprint(t)[component] == before[component]
        assert t.load_status == {name: name != component for name in COMPONENTS}
        assert t.load_errors == {component: c["message"]}
    step(t)


# A load leaves the optimizer's settings as load_state_dict makes them (on
# PyTorch 1.13 an AdamW's defaults gain a key its groups lack): the next load
# into the same trainer loads whole too.
@pytest.mark.filterwarnings("ignore:The epoch parameter")
@pytest.mark.parametrize("kinds", [("adamw", "warmup"), ("adam", "cosine"), ("amsgrad", "cosine_warm"),
                                   ("sgd", "plateau"), ("sgd-plain", "warmup")])
def test_a_trainer_loads_its_own_checkpoint_again(workdir, summary, capsys, kinds):
    t = trainer(*kinds, "run", seed=0)
    step(t)
    t.save_checkpoint(LAST)
    for _ in range(2):
        t.load_checkpoint(LAST)
        assert t.load_status == dict.fromkeys(COMPONENTS, True), t.load_errors
    step(t)


class Tagged(torch.optim.AdamW):
    """An optimizer the checks cannot build again: its constructor needs a tag."""

    def __init__(self, params, tag, lr=1e-3):
        super().__init__(params, lr=lr)
        self.tag = tag


# An optimizer that cannot be probed is held to the state it keeps itself,
# once it has stepped.
def test_an_optimizer_that_cannot_be_probed_is_held_to_its_own_state(workdir, summary, capsys):
    def build(run, seed):
        t = make(run=run, model=lm(seed=seed))
        t.optimizer = Tagged(t.model.parameters(), run)
        step_optimizer(t)
        return t

    t = build("writer", 1)
    t.save_checkpoint(LAST)
    record = torch.load(t.last_model_path, weights_only=False)   # the test's own file
    del record["optimizer_state_dict"]["state"][0]["exp_avg"]
    torch.save(record, t.checkpoint_dir / "edited.pth")
    u = build("loader", 2)
    before = plain(u.optimizer.state_dict())
    u.load_checkpoint(t.checkpoint_dir / "edited.pth")
    assert u.load_errors == {
        "optimizer": "the optimizer state of parameter 0 has no 'exp_avg', which this Tagged's step reads"}
    assert plain(u.optimizer.state_dict()) == before
    u.load_checkpoint(t.last_model_path)
    assert u.load_status == {"model": True, "optimizer": True, "scaler": True, "training_state": True}
    step_optimizer(u)


# Each kind of group settings costs the checks one probe: a record whose groups
# make many kinds is refused before any is probed.
def test_groups_of_too_many_kinds_are_refused(workdir, summary, capsys):
    def build(run):
        t = trainer("adamw", "warmup", run, seed=0)
        extra = [torch.nn.Parameter(torch.zeros(2)) for _ in range(70)]
        t.optimizer = torch.optim.AdamW([{"params": [p]} for p in extra], lr=1e-3)
        t.scheduler = None
        return t

    t = build("writer")
    t.save_checkpoint(LAST)
    record = torch.load(t.last_model_path, weights_only=False)   # the test's own file
    for i, group in enumerate(record["optimizer_state_dict"]["param_groups"]):
        sign = [(i // 3 ** k) % 3 - 1 for k in range(3)]
        group.update(lr=sign[0] * 1e-3, weight_decay=sign[1] * 0.01, eps=sign[2] * 1e-8, maximize=27 <= i < 54,
                     amsgrad=i >= 54)
    torch.save(record, t.last_model_path)
    u = build("loader")
    before = plain(u.optimizer.state_dict())
    u.load_checkpoint(t.last_model_path)
    assert u.load_errors == {"optimizer": "the optimizer state's param_groups hold more than 64 kinds of settings"}
    assert plain(u.optimizer.state_dict()) == before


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


# PyTorch 2 runs the step hooks registered for every optimizer from each step.
@pytest.mark.skipif(not hasattr(optimizer_module, "register_optimizer_step_post_hook"),
                    reason="no step hooks for every optimizer in this PyTorch")
@pytest.mark.filterwarnings("ignore:The epoch parameter")
def test_the_checks_run_no_step_hook_of_the_user(workdir, summary, capsys):
    path, _ = write_checkpoint("adamw", "warmup", unchanged)
    t = trainer("adamw", "warmup", "loader", seed=5)
    hooks = optimizer_module
    calls = []
    handles = [hooks.register_optimizer_step_pre_hook(lambda opt, args, kwargs: calls.append("pre")),
               hooks.register_optimizer_step_post_hook(lambda opt, args, kwargs: calls.append("post"))]
    try:
        t.load_checkpoint(path)
    finally:
        for handle in handles:
            handle.remove()
    assert t.load_status == dict.fromkeys(COMPONENTS, True) and calls == []
