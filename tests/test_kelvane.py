"""Optimizer factory: the three grouping paths, the console report, the errors
at the moment each setting is read, and the optimizer it builds."""
import copy
import importlib

import numpy as np
import pytest
import torch
import torch.nn as nn

from tessarin.utils import kelvane

from test_nimbrel_linear import run_after_reimport

WORKED_NAMES = ["embedding.weight", "encoder.conv.weight", "encoder.layers.0.weight",
                "decoder.layers.0.weight", "final_norm.weight"]


def build_model(names, frozen=()):
    """A module whose named_parameters() yields exactly `names`, in order."""
    root = nn.Module()
    for name in names:
        *path, leaf = name.split(".")
        owner = root
        for part in path:
            if not hasattr(owner, part):
                owner.add_module(part, nn.Module())
            owner = getattr(owner, part)
        owner.register_parameter(leaf, nn.Parameter(torch.randn(2, 2), requires_grad=name not in frozen))
    return root


@pytest.fixture
def model():
    m = build_model(WORKED_NAMES, frozen={"embedding.weight"})
    assert [n for n, _ in m.named_parameters()] == WORKED_NAMES
    return m


def worked_config():
    return {
        "name": "AdamW", "lr": 0.0005, "weight_decay": 0.01,
        "param_groups": [
            {"name": "encoder", "patterns": ["encoder"], "lr": 0.0001,
             "layer_decay": {"enabled": True, "decay_rate": 0.9}},
            {"name": "decoder", "patterns": ["decoder", "dec_"]},
        ],
        "adamw": {"betas": [0.9, 0.999], "eps": 1e-08, "amsgrad": False},
    }


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


HEAD = ["", "🔧 Configuring Optimizer:"]
ADAMW_BLOCK = ["└── AdamW Specific:", "    ├── Betas: [0.9, 0.999]", "    ├── Epsilon: 1e-08",
               "    └── AMSGrad: False"]


def summary(opt):
    return [(g["name"], g["lr"], len(g["params"])) for g in opt.param_groups]


def test_worked_example_report_and_groups(model, capsys):
    cfg = worked_config()
    before = copy.deepcopy(cfg)
    opt = kelvane(model, cfg)
    assert lines(capsys) == HEAD + [
        "├── Type: ADAMW",
        "├── Base LR: 0.0005",
        "├── Weight Decay: 0.01",
        "├── Parameter Groups:",
        "│   ├── Group: encoder",
        "│   │   ├── LR: 0.0001",
        "│   │   └── Patterns: ['encoder']",
        "│   ├── Group: decoder",
        "│   │   ├── LR: 0.0005",
        "│   │   └── Patterns: ['decoder', 'dec_']",
        "│   └── Default Group (unmatched parameters)",
    ] + ADAMW_BLOCK
    assert type(opt) is torch.optim.AdamW
    params = dict(model.named_parameters())
    assert summary(opt) == [
        ("encoder.conv.weight", 0.0001 * 0.9 ** 2, 1),
        ("encoder.layers.0.weight", 0.0001 * 0.9 ** 3, 1),
        ("decoder.layers.0.weight", 0.0005, 1),
        ("final_norm.weight", 0.0005, 1),
    ]
    assert opt.param_groups[0]["lr"] == 8.1e-05
    for group in opt.param_groups:
        assert group["params"][0] is params[group["name"]]
        assert list(group)[:3] == ["params", "lr", "name"]
    d = opt.defaults
    assert (d["betas"], d["eps"], d["weight_decay"], d["amsgrad"]) == ([0.9, 0.999], 1e-08, 0.01, False)
    assert opt.param_groups[0]["betas"] is cfg["adamw"]["betas"]
    assert cfg == before


def test_global_layer_decay(model, capsys):
    cfg = {"name": "sgd", "lr": 0.001, "weight_decay": 0.0,
           "layer_decay": {"enabled": True, "decay_rate": 0.8},
           "sgd": {"momentum": 0.9, "nesterov": True, "dampening": 0}}
    opt = kelvane(model, cfg)
    assert lines(capsys) == HEAD + [
        "├── Type: SGD",
        "├── Base LR: 0.001",
        "├── Weight Decay: 0.0",
        "├── Layer-wise Decay: Enabled",
        "│   └── Decay Rate: 0.8",
        "├── Layer Learning Rates (sample):",
        f"│   ├── encoder.conv.weight: {0.001 * 0.8 ** 2:.6f}",
        f"│   ├── encoder.layers.0.weight: {0.001 * 0.8 ** 3:.6f}",
        f"│   ├── decoder.layers.0.weight: {0.001 * 0.8 ** 3:.6f}",
        "│   └── ... (1 more layers)",
        "└── SGD Specific:",
        "    ├── Momentum: 0.9",
        "    ├── Nesterov: True",
        "    └── Dampening: 0",
    ]
    assert summary(opt) == [
        ("model.encoder.conv.weight", 0.001 * 0.8 ** 2, 1),
        ("model.encoder.layers.0.weight", 0.001 * 0.8 ** 3, 1),
        ("model.decoder.layers.0.weight", 0.001 * 0.8 ** 3, 1),
        ("model.final_norm.weight", 0.001 * 0.8, 1),
    ]
    assert f"{0.001 * 0.8 ** 2:.6f}" == "0.000640"
    assert type(opt) is torch.optim.SGD
    d = opt.defaults
    assert (d["momentum"], d["nesterov"], d["dampening"], d["weight_decay"]) == (0.9, True, 0, 0.0)


@pytest.mark.parametrize("count, sample, more", [
    (1, 1, None), (3, 3, None), (4, 3, 1), (10, 3, 7),
])
def test_global_decay_sample_lines(count, sample, more, capsys):
    names = [f"layers.{i}.weight" for i in range(count)]
    kelvane(build_model(names), {"name": "adam", "lr": 0.01, "weight_decay": 0,
                                 "layer_decay": {"enabled": True, "decay_rate": 0.5},
                                 "adam": {"betas": (0.9, 0.99), "eps": 1e-06, "amsgrad": True}})
    out = lines(capsys)
    start = out.index("├── Layer Learning Rates (sample):") + 1
    end = out.index("└── Adam Specific:")
    expected = [f"│   ├── {n}: 0.002500" for n in names[:sample]]
    if more is not None:
        expected.append(f"│   └── ... ({more} more layers)")
    assert out[start:end] == expected


def test_global_decay_without_trainable_parameters(capsys):
    m = build_model(["a.weight"], frozen={"a.weight"})
    with pytest.raises(ValueError, match="empty parameter list"):
        kelvane(m, {"name": "adam", "lr": 0.01, "weight_decay": 0,
                    "layer_decay": {"enabled": True, "decay_rate": 0.5},
                    "adam": {"betas": (0.9, 0.99), "eps": 1e-06, "amsgrad": False}})
    out = lines(capsys)
    assert out[-5:] == ["├── Layer Learning Rates (sample):", "└── Adam Specific:",
                        "    ├── Betas: (0.9, 0.99)", "    ├── Epsilon: 1e-06", "    └── AMSGrad: False"]


@pytest.mark.parametrize("extra", [{}, {"param_groups": []}, {"param_groups": None}],
                         ids=["missing", "empty", "null"])
def test_plain_path_keeps_frozen_parameters(model, extra, capsys):
    cfg = {"name": "AdamW", "lr": 0.0005, "weight_decay": 0.01,
           "adamw": {"betas": [0.9, 0.999], "eps": 1e-08, "amsgrad": False}, **extra}
    opt = kelvane(model, cfg)
    assert lines(capsys) == HEAD + ["├── Type: ADAMW", "├── Base LR: 0.0005", "├── Weight Decay: 0.01",
                                    "├── Layer-wise Decay: Disabled"] + ADAMW_BLOCK
    assert summary(opt) == [("model", 0.0005, 5)]
    assert all(a is b for a, b in zip(opt.param_groups[0]["params"], model.parameters()))


def test_groups_ignore_global_layer_decay(model, capsys):
    # The global setting is not even read: its missing decay_rate does not fail.
    cfg = worked_config()
    cfg["layer_decay"] = {"enabled": True}
    kelvane(model, cfg)
    out = lines(capsys)
    assert not any("Layer-wise" in line or "Decay Rate" in line for line in out)


@pytest.mark.parametrize("groups, expected, default_line", [
    # First match wins: the later group does not see encoder.* parameters.
    ([{"name": "a", "patterns": ["encoder"], "lr": 0.1}, {"name": "b", "patterns": ["layers"], "lr": 0.2}],
     [("encoder.conv.weight", 0.1), ("encoder.layers.0.weight", 0.1), ("decoder.layers.0.weight", 0.2),
      ("final_norm.weight", 1.0)], True),
    # An empty pattern list matches nothing; the group adds nothing.
    ([{"name": "none", "patterns": [], "lr": 0.1}],
     [("encoder.conv.weight", 1.0), ("encoder.layers.0.weight", 1.0), ("decoder.layers.0.weight", 1.0),
      ("final_norm.weight", 1.0)], True),
    # The empty string matches every name: no default group.
    ([{"name": "all", "patterns": [""], "lr": 0.3}],
     [("encoder.conv.weight", 0.3), ("encoder.layers.0.weight", 0.3), ("decoder.layers.0.weight", 0.3),
      ("final_norm.weight", 0.3)], False),
    # Group decay enabled without a rate keeps the group's rate.
    ([{"name": "d", "patterns": ["norm", "conv"], "lr": 0.5, "layer_decay": {"enabled": True}}],
     [("encoder.conv.weight", 0.5), ("final_norm.weight", 0.5), ("encoder.layers.0.weight", 1.0),
      ("decoder.layers.0.weight", 1.0)], True),
    # A rate but no `enabled`: no decay.
    ([{"name": "d", "patterns": ["layers"], "layer_decay": {"decay_rate": 0.5}}],
     [("encoder.layers.0.weight", 1.0), ("decoder.layers.0.weight", 1.0), ("encoder.conv.weight", 1.0),
      ("final_norm.weight", 1.0)], True),
], ids=["first-match-wins", "empty-patterns", "empty-string", "decay-without-rate", "decay-disabled"])
def test_explicit_groups(model, groups, expected, default_line, capsys):
    opt = kelvane(model, {"name": "sgd", "lr": 1.0, "weight_decay": 0, "param_groups": groups,
                          "sgd": {"momentum": 0, "nesterov": False, "dampening": 0}})
    assert [(g["name"], g["lr"]) for g in opt.param_groups] == expected
    out = lines(capsys)
    group_lines = [line for line in out if line.startswith("│   ├── Group: ")]
    assert group_lines == [f"│   ├── Group: {g['name']}" for g in groups]
    assert ("│   └── Default Group (unmatched parameters)" in out) == default_line


@pytest.mark.parametrize("name, cls, block_head", [
    ("SGD", torch.optim.SGD, "└── SGD Specific:"),
    ("Adam", torch.optim.Adam, "└── Adam Specific:"),
    ("ADAMW", torch.optim.AdamW, "└── AdamW Specific:"),
])
def test_kind_is_case_insensitive(model, name, cls, block_head, capsys):
    cfg = {"name": name, "lr": 0.1, "weight_decay": 0.0,
           "sgd": {"momentum": 0.5, "nesterov": False, "dampening": 0.1},
           "adam": {"betas": [0.8, 0.9], "eps": 1e-07, "amsgrad": True},
           "adamw": {"betas": [0.7, 0.9], "eps": 1e-06, "amsgrad": False}}
    opt = kelvane(model, cfg)
    assert type(opt) is cls
    out = lines(capsys)
    assert out[2] == f"├── Type: {name.upper()}"
    assert out[-4] == block_head


def test_unsupported_kind_after_path_lines(model, capsys):
    cfg = {"name": "RMSprop", "lr": 0.1, "weight_decay": 0.0}
    with pytest.raises(ValueError) as info:
        kelvane(model, cfg)
    assert str(info.value) == "Unsupported optimizer: rmsprop"
    assert lines(capsys) == HEAD + ["├── Type: RMSPROP", "├── Base LR: 0.1", "├── Weight Decay: 0.0",
                                    "├── Layer-wise Decay: Disabled"]


def _without(cfg, *path):
    cfg = copy.deepcopy(cfg)
    owner = cfg
    for key in path[:-1]:
        owner = owner[key]
    del owner[path[-1]]
    return cfg


GLOBAL = {"name": "adamw", "lr": 0.001, "weight_decay": 0.01, "layer_decay": {"enabled": True, "decay_rate": 0.5},
          "adamw": {"betas": [0.9, 0.999], "eps": 1e-08, "amsgrad": False}}


@pytest.mark.parametrize("cfg, key, last_line", [
    (_without(worked_config(), "name"), "name", None),
    (_without(worked_config(), "lr"), "lr", None),
    (_without(worked_config(), "weight_decay"), "weight_decay", "├── Base LR: 0.0005"),
    (_without(worked_config(), "param_groups", 0, "patterns"), "patterns", "├── Parameter Groups:"),
    (_without(worked_config(), "param_groups", 1, "name"), "name", "│   │   └── Patterns: ['encoder']"),
    (_without(GLOBAL, "layer_decay", "decay_rate"), "decay_rate", "├── Weight Decay: 0.01"),
    (_without(worked_config(), "adamw"), "adamw", "└── AdamW Specific:"),
    (_without(worked_config(), "adamw", "eps"), "eps", "    ├── Betas: [0.9, 0.999]"),
], ids=["name", "lr", "weight_decay", "patterns", "group-name", "decay_rate", "block", "block-key"])
def test_missing_key_fails_at_its_read(model, cfg, key, last_line, capsys):
    with pytest.raises(KeyError) as info:
        kelvane(model, cfg)
    assert info.value.args == (key,)
    out = lines(capsys)
    if last_line is None:
        assert out == []
    else:
        assert out[-1] == last_line


def test_signature_and_documentation():
    import inspect
    assert list(inspect.signature(kelvane).parameters) == ["model", "opt_config"]
    assert kelvane.__doc__.startswith("Create optimizer with flexible parameter grouping and learning rates.")
    with pytest.raises(TypeError):
        kelvane(nn.Linear(1, 1), {}, None)
    module = importlib.import_module("tessarin.utils.kelvane")
    assert module.kelvane is kelvane


def test_frozen_parameter_never_moves(model):
    # Built with a frozen parameter: no group holds it, so even unfreezing it
    # later does not let the optimizer move it.
    opt = kelvane(model, worked_config())
    frozen = model.embedding.weight
    before = frozen.detach().clone()
    conv_before = model.encoder.conv.weight.detach().clone()
    frozen.requires_grad_(True)
    loss = sum((p ** 2).sum() for p in model.parameters())
    loss.backward()
    opt.step()
    assert torch.equal(frozen, before)
    assert not torch.equal(model.encoder.conv.weight, conv_before)


class Recording(dict):
    """A settings mapping that logs, into a shared list, every key it is asked for."""

    def __init__(self, log, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)

    def get(self, key, default=None):
        self.log.append(key)
        return super().get(key, default)


class LoggedModel(nn.Linear):
    def __init__(self, log):
        super().__init__(2, 2)
        self.log = log

    def parameters(self, *args, **kwargs):
        self.log.append("parameters()")
        return super().parameters(*args, **kwargs)


@pytest.mark.parametrize("kind, block, reads", [
    ("sgd", {"momentum": 0.9, "nesterov": False, "dampening": 0.0},
     ["momentum", "nesterov", "dampening", "momentum", "weight_decay", "nesterov", "dampening"]),
    ("adam", {"betas": (0.9, 0.99), "eps": 1e-08, "amsgrad": False},
     ["betas", "eps", "amsgrad", "betas", "eps", "weight_decay", "amsgrad"]),
    ("adamw", {"betas": (0.9, 0.99), "eps": 1e-08, "amsgrad": True},
     ["betas", "eps", "amsgrad", "betas", "eps", "weight_decay", "amsgrad"]),
])
def test_settings_and_parameters_are_read_in_python_order(kind, block, reads, capsys):
    # Keyword arguments are evaluated left to right: the parameters before the
    # rate of the plain group, and the optimizer's keywords in their order.
    log = []
    cfg = Recording(log, {"name": kind, "lr": 0.1, "weight_decay": 0.0, kind: Recording(log, block)})
    kelvane(LoggedModel(log), cfg)
    assert [key for key in log if key != kind] == \
        ["name", "lr", "weight_decay", "param_groups", "layer_decay", "parameters()", "lr"] + reads


def _with(cfg, path, value):
    cfg = copy.deepcopy(cfg)
    owner = cfg
    for key in path[:-1]:
        owner = owner[key]
    owner[path[-1]] = value
    return cfg


GROUP_DECAY = _with(worked_config(), ("param_groups", 1, "layer_decay"), {"enabled": True, "decay_rate": 0.5})


@pytest.mark.parametrize("cfg, message", [
    (_with(GLOBAL, ("layer_decay", "decay_rate"), "0.5"), "decay_rate must be a number, got str '0.5'"),
    (_with(GLOBAL, ("lr",), "0.001"), "lr must be a number, got str '0.001'"),
    (_with(GROUP_DECAY, ("param_groups", 1, "layer_decay", "decay_rate"), [0.5]),
     "decay_rate must be a number, got list [0.5]"),
    (_with(GROUP_DECAY, ("param_groups", 0, "lr"), None), "lr must be a number, got NoneType None"),
    (_with(GROUP_DECAY, ("lr",), "5e-4"), "lr must be a number, got str '5e-4'"),
], ids=["global-rate", "global-lr", "group-rate", "group-lr", "group-base-lr"])
def test_decayed_rates_need_numbers(model, cfg, message):
    with pytest.raises(TypeError) as info:
        kelvane(model, cfg)
    assert str(info.value) == message


@pytest.mark.parametrize("lr, decay_rate", [(np.float64(0.001), 0.5), (0.001, np.float32(0.5)), (1, 0.5), (2, 1)])
def test_decayed_rates_take_any_real_number(model, lr, decay_rate, capsys):
    opt = kelvane(model, _with(_with(GLOBAL, ("lr",), lr), ("layer_decay", "decay_rate"), decay_rate))
    assert [g["lr"] for g in opt.param_groups] == [lr * decay_rate ** depth for depth in (2, 3, 3, 1)]


def outcome(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the outcome itself is compared
        return type(error), str(error)
    return None


@pytest.mark.parametrize("path, value, keyword", [
    (("weight_decay",), "0.01", "weight_decay"),
    (("weight_decay",), None, "weight_decay"),
    (("adamw", "betas"), "ab", "betas"),
    (("adamw", "eps"), [1e-8], "eps"),
])
def test_values_passed_through_meet_the_optimizers_own_checks(path, value, keyword, capsys):
    # A value that only goes on to torch.optim gets torch.optim's own verdict.
    cfg = _with({"name": "adamw", "lr": 0.1, "weight_decay": 0.01,
                 "adamw": {"betas": (0.9, 0.99), "eps": 1e-08, "amsgrad": False}}, path, value)
    direct = {"lr": 0.1, "betas": (0.9, 0.99), "eps": 1e-08, "weight_decay": 0.01, "amsgrad": False, keyword: value}
    expected = outcome(lambda: torch.optim.AdamW([nn.Parameter(torch.zeros(2))], **direct))
    assert expected is not None
    assert outcome(lambda: kelvane(nn.Linear(2, 2), cfg)) == expected


def test_survives_reimport_and_reads_torch_from_its_new_namespace():
    run_after_reimport("""
        import types
        m = reimport("tessarin.utils.kelvane")
        made = []
        class SGD(torch.optim.SGD):
            def __init__(self, *args, **kwargs):
                made.append(sorted(kwargs))
                super().__init__(*args, **kwargs)
        m.torch = types.SimpleNamespace(optim=types.SimpleNamespace(SGD=SGD))
        opt = m.kelvane(torch.nn.Linear(2, 2), {"name": "sgd", "lr": 0.1, "weight_decay": 0,
                                                "sgd": {"momentum": 0, "nesterov": False, "dampening": 0}})
        assert type(opt) is SGD and made == [["dampening", "momentum", "nesterov", "weight_decay"]]
    """)
