"""The shared C++ helper that builds real Python classes: bases and metaclass,
module/qualname, keyword names, abstract hooks and the Python-semantics
helpers. A small probe module is compiled from C++ for the test."""
import abc
import pickle

import pytest
import torch

from conftest import compile_probe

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
      .abstract("hook_one").abstract("hook_two")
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
