"""The shared C++ helper that builds real Python classes: bases and metaclass,
module/qualname, keyword names, abstract hooks and the Python-semantics
helpers. A small probe module is compiled from C++ for the test."""
import abc
import pickle

import pytest
import torch

from conftest import compile_probe, cpu_autocast_state

PROBE = r"""
#include <torch/extension.h>
#include "common/pyclass.h"
#include "common/pyutil.h"
namespace tc = tessarin_common;
using namespace pybind11::literals;

PYBIND11_MODULE(classbuilder_probe, m) {
  py::object abc = py::module_::import("abc");
  py::object name = m.attr("__name__");
  py::object Base = tc::ClassBuilder(abc.attr("ABC"), "Base", name)
      .doc("probe base")
      .def("__init__", [](py::object self, py::object a, py::object b) {
             self.attr("a") = a; self.attr("b") = b; }, py::arg("a"), py::arg("b") = 2)
      .def("total", [](py::object self) { return self.attr("a") + self.attr("b"); })
      .abstract("hook_one", {}).abstract("hook_two", {"x"})
      .finish();
  m.attr("Base") = Base;
  m.attr("Partial") = tc::ClassBuilder(Base, "Partial", name)
      .def("hook_one", [](py::object) { return 1; }).finish();
  m.attr("Full") = tc::ClassBuilder(Base, "Full", name)
      .def("hook_one", [](py::object) { return 1; })
      .def("hook_two", [](py::object self, py::object x) { return x; }, py::arg("x"))
      .finish();
  m.def("raise_kind", [](std::string kind) {
    if (kind == "value") tc::value_error("bad value");
    if (kind == "zero") tc::zero_division("division by zero");
    if (kind == "assert") tc::assertion_error("assertion");
    if (kind == "missing") tc::file_not_found("no such file");
    return py::none();
  });
  m.def("required", [](py::object mapping) { return tc::required(mapping, "key"); });
  m.def("floordiv", &tc::floordiv);
  m.def("fmt", [](double v) { return tc::format(v, ".4f"); });
  m.def("say", [](std::string s) { tc::print(s); });
  tc::def_function(m, "described", [](py::object a, py::object b) { return py::make_tuple(a, b); },
                   py::arg("a"), py::arg("b") = py::none(), "described(a, b=None)\n--\n\nTwo things.");
  m.def("to_index", [](py::object v) { return tc::to_index(v); });
  m.def("int_setting", [](py::object v) { return tc::int_setting(v, "num_feats"); });
  m.def("float_setting", [](py::object v) { return tc::float_setting(v, "subset_size"); });
  // Runs `body` inside `ctx` the way the trainers run a forward pass under
  // autocast; `kind` chooses how the body fails.
  m.def("within", [](py::object ctx, std::string kind, py::object body) {
    return tc::within(ctx, [&]() -> py::object {
      if (kind == "python") return body();
      if (kind == "raised") tc::value_error("too many values to unpack (expected 2)");
      if (kind == "cast") return py::cast(body.cast<std::string>());
      if (kind == "c++") throw std::out_of_range("index 7 is out of range");
      return py::none();
    });
  });
}
"""


@pytest.fixture(scope="module")
def probe():
    return compile_probe("classbuilder_probe", PROBE)


def test_classes_are_real_python_subclasses(probe):
    assert issubclass(probe.Full, probe.Base) and issubclass(probe.Base, abc.ABC)
    assert type(probe.Base) is abc.ABCMeta
    assert probe.Full.__module__ == probe.__name__ and probe.Full.__qualname__ == "Full"
    assert probe.Base.__doc__ == "probe base"
    obj = probe.Full(a=5)
    assert (obj.a, obj.b, obj.total(), obj.hook_two(x=7)) == (5, 2, 7, 7)
    clone = pickle.loads(pickle.dumps(obj))
    assert type(clone) is probe.Full and clone.__dict__ == obj.__dict__


def test_abstract_hooks_block_construction(probe):
    assert probe.Base.__abstractmethods__ == frozenset({"hook_one", "hook_two"})
    assert probe.Partial.__abstractmethods__ == frozenset({"hook_two"})
    for cls in (probe.Base, probe.Partial):
        with pytest.raises(TypeError, match="abstract"):
            cls(1)

    class PythonChild(probe.Partial):
        def hook_two(self, x):
            return -x

    assert PythonChild(1).hook_two(3) == -3


def test_torch_module_subclass_keeps_hooks_working():
    from tessarin.model.marrowit import FeedForwardLayer
    layer = FeedForwardLayer(4, 8)
    seen = []
    layer.register_forward_hook(lambda mod, inp, out: seen.append(out.shape))
    layer.ffn.register_forward_hook(lambda mod, inp, out: seen.append("inner"))
    layer(torch.zeros(1, 3, 4))
    assert seen == ["inner", torch.Size([1, 3, 4])]
    with pytest.raises(TypeError):
        FeedForwardLayer(4, 8, dropout=0.1, bogus=1)


@pytest.mark.parametrize("kind,exc,msg", [
    ("value", ValueError, "bad value"), ("zero", ZeroDivisionError, "division by zero"),
    ("assert", AssertionError, "assertion"), ("missing", FileNotFoundError, "no such file")])
def test_python_exceptions(probe, kind, exc, msg):
    with pytest.raises(exc) as info:
        probe.raise_kind(kind)
    assert str(info.value) == msg


def test_python_semantics_helpers(probe, capsys):
    with pytest.raises(KeyError) as info:
        probe.required({"other": 1})
    assert info.value.args == ("key",)
    assert [probe.floordiv(a, b) for a, b in [(7, 2), (-7, 2), (7, -2), (-7, -2)]] == [3, -4, -4, 3]
    assert probe.fmt(2.0 / 3.0) == "0.6667"
    probe.say("hello")
    assert capsys.readouterr().out == "hello\n"


def test_signatures_and_python_argument_errors(probe):
    import inspect
    assert str(inspect.signature(probe.Base)) == "(a, b=2)"
    assert str(inspect.signature(probe.Full.hook_two)) == "(self, x)"
    assert str(inspect.signature(probe.described)) == "(a, b=None)"
    assert probe.described.__doc__ == "Two things."
    assert probe.Full.hook_two.__qualname__ == "Full.hook_two"
    cases = [
        (lambda: probe.Full(), "Base.__init__() missing 1 required positional argument: 'a'"),
        (lambda: probe.Full(1, 2, 3), "Base.__init__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: probe.Full(1, c=3), "Base.__init__() got an unexpected keyword argument 'c'"),
        (lambda: probe.Full(1).hook_two(), "Full.hook_two() missing 1 required positional argument: 'x'"),
        (lambda: probe.described(b=1), "described() missing 1 required positional argument: 'a'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_abstract_hooks_return_none_for_super_calls(probe):
    class Child(probe.Partial):
        def hook_two(self, x):
            return ("child", super().hook_two(x))

    assert Child(1).hook_two(5) == ("child", None)
    assert probe.Base.hook_two(None, 1) is None


@pytest.mark.parametrize("value,expected", [(7, 7), (True, 1), (-2**63, -2**63)])
def test_index_conversion(probe, value, expected):
    import numpy as np
    assert probe.to_index(value) == expected
    assert probe.to_index(np.int64(value)) == expected


@pytest.mark.parametrize("call,value,exc,message", [
    ("to_index", 2**64, OverflowError, None),
    ("to_index", 1.5, TypeError, None),
    ("int_setting", "8", TypeError, "num_feats must be an integer, got str '8'"),
    ("int_setting", 8.0, TypeError, "num_feats must be an integer, got float 8.0"),
    ("int_setting", None, TypeError, "num_feats must be an integer, got NoneType None"),
    ("float_setting", "0.5", TypeError, "subset_size must be a number, got str '0.5'"),
    ("float_setting", None, TypeError, "subset_size must be a number, got NoneType None"),
])
def test_checked_conversions_raise_python_errors(probe, call, value, exc, message):
    with pytest.raises(exc) as info:
        getattr(probe, call)(value)
    if message is not None:
        assert str(info.value) == message


def test_settings_accept_what_python_accepts(probe):
    import numpy as np
    assert probe.int_setting(np.int32(8)) == 8 and probe.int_setting(True) == 1
    assert [probe.float_setting(v) for v in (0.5, 1, np.float32(0.25), np.int64(2))] == [0.5, 1.0, 0.25, 2.0]


class Recorder:
    """A context manager that records what __exit__ receives."""

    def __init__(self):
        self.events = []

    def __enter__(self):
        self.events.append("enter")

    def __exit__(self, kind, value, trace):
        self.events.append(("exit", kind, type(trace).__name__))
        return False


def _raise_key_error():
    raise KeyError("from python")


@pytest.mark.parametrize("kind,body,exc,message", [
    ("python", _raise_key_error, KeyError, "'from python'"),
    ("raised", None, ValueError, "too many values to unpack (expected 2)"),
    ("cast", 3, RuntimeError, None),
    ("c++", None, IndexError, "index 7 is out of range"),
])
def test_context_is_left_with_the_real_exception(probe, kind, body, exc, message):
    ctx = Recorder()
    with pytest.raises(exc) as info:
        probe.within(ctx, kind, body)
    if message is not None:
        assert str(info.value) == message
    assert ctx.events[0] == "enter" and len(ctx.events) == 2
    assert ctx.events[1][:2] == ("exit", exc)


def test_context_is_left_after_success(probe):
    ctx = Recorder()
    assert probe.within(ctx, "python", lambda: 42) == 42
    assert ctx.events == ["enter", ("exit", None, "NoneType")]


def test_autocast_is_left_when_the_body_fails(probe):
    with pytest.raises(ValueError):
        probe.within(torch.autocast("cpu", dtype=torch.bfloat16), "raised", None)
    assert not cpu_autocast_state()[0]
    assert torch.nn.Linear(2, 2)(torch.ones(1, 2)).dtype == torch.float32


MODULES = [
    "tessarin.model.quistral", "tessarin.model.marrowit", "tessarin.model.saltrevo",
    "tessarin.model.pellogen", "tessarin.model.gorvath", "nimbrel.nn.linear", "nimbrel.nn.rennacor",
    "nimbrel.nn.nestaric", "tessarin.data.junnet", "tessarin.data.lorrimew", "tessarin.data.orbisk",
    "tessarin.utils.kelvane", "tessarin.utils.hallisk", "tessarin.trainers.fenwold",
    "tessarin.trainers.dremmick", "tessarin.trainers.brisvane",
]


@pytest.mark.parametrize("name", MODULES)
def test_every_class_and_function_has_a_python_signature(name):
    import importlib
    import inspect
    module = importlib.import_module(name)
    checked = 0
    for value in vars(module).values():
        if getattr(value, "__module__", None) != name:
            continue
        if inspect.isclass(value):
            inspect.signature(value)
            for attr, member in vars(value).items():
                if inspect.isclass(member) and member.__module__ != name:
                    continue   # a class PyTorch makes for ours (autograd's backward node)
                if callable(member) or isinstance(member, staticmethod):
                    inspect.signature(getattr(value, attr))
                    checked += 1
        elif callable(value):
            inspect.signature(value)
            checked += 1
    assert checked > 0
