"""The CPU training precision: bfloat16 autocast where it is fast, float32 otherwise.

Every answer is forced here (the CPU facts, the probe, oneDNN's switch), so the
tests hold on CPUs with and without AVX-512.
"""
import os
import subprocess
import sys
import warnings

import pytest
import torch

from conftest import ROOT, cpu_autocast_state
from tessarin.trainers import precision

FALLBACK = "bfloat16 autocast is slow on this CPU ({}); training in float32"


@pytest.fixture
def decide(monkeypatch):
    """The real decision (no forced answer), started afresh, with the CPU facts
    and the probe's timings replaced: decide(avx512=..., isa_limit=...,
    timings=(bf16, fp32) or an exception). Returns a function that asks once
    and gives (dtype, texts of the warnings given)."""
    precision._force_cpu_autocast(None)
    precision._forget()
    calls = {"probe": 0}

    def configure(avx512=True, isa_limit=None, timings=(1.0, 1.0)):
        monkeypatch.setattr(precision, "_cpu_facts", lambda: {"avx512": avx512, "isa_limit": isa_limit})

        def products():
            calls["probe"] += 1
            if isinstance(timings, Exception):
                raise timings
            return timings
        monkeypatch.setattr(precision, "_time_products", products)

        def ask():
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                dtype = precision.cpu_autocast_dtype()
            return dtype, [str(w.message) for w in caught]
        return ask

    configure.calls = calls
    return configure


@pytest.mark.parametrize("facts, reason", [
    (dict(avx512=False), "no AVX-512, so no oneDNN bfloat16 matrix products"),
    (dict(isa_limit="AVX2"), "oneDNN is limited to AVX2 by its MAX_CPU_ISA setting, so no bfloat16 matrix products"),
    (dict(isa_limit="avx2_vnni"),
     "oneDNN is limited to AVX2_VNNI by its MAX_CPU_ISA setting, so no bfloat16 matrix products"),
    (dict(timings=RuntimeError("could not create a primitive descriptor iterator")),
     "a bfloat16 matrix product failed: could not create a primitive descriptor iterator"),
    (dict(timings=(0.03, 0.001)), "a bfloat16 matrix product took 30.0 times as long as in float32"),
], ids=["no-avx512", "isa-limit", "isa-limit-lower-case", "probe-raises", "probe-slow"])
def test_slow_bfloat16_falls_back_to_float32_with_one_warning(decide, facts, reason):
    ask = decide(**facts)
    assert ask() == (torch.float32, [FALLBACK.format(reason)])
    assert ask() == (torch.float32, [])  # said once per process
    assert precision.cpu_autocast_reason() == reason


@pytest.mark.parametrize("facts", [dict(), dict(isa_limit="AVX512_CORE_BF16"), dict(isa_limit="ALL"),
                                   dict(timings=(0.0012, 0.001))])
def test_fast_bfloat16_is_used_silently(decide, facts):
    ask = decide(**facts)
    assert ask() == (torch.bfloat16, [])
    assert precision.cpu_autocast_reason() is None


def test_the_decision_is_made_once_and_onednn_switched_off_gives_float32(decide):
    ask = decide()
    with torch.backends.mkldnn.flags(enabled=False):
        assert ask() == (torch.float32, [FALLBACK.format("oneDNN is switched off, so no fast bfloat16 matrix products")])
    assert decide.calls["probe"] == 0  # nothing is probed while oneDNN is off
    assert ask() == (torch.bfloat16, [])
    assert ask() == (torch.bfloat16, [])
    with torch.backends.mkldnn.flags(enabled=False):
        assert ask() == (torch.float32, [])  # the warning was given already
    assert ask() == (torch.bfloat16, [])
    assert decide.calls["probe"] == 1


def test_the_probe_runs_a_real_product():
    bf16, fp32 = precision._time_products()
    assert bf16 > 0 and fp32 > 0


def test_the_forcing_switch_takes_only_the_two_types():
    with pytest.raises(ValueError):
        precision._force_cpu_autocast(torch.float16)
    assert precision._force_cpu_autocast(torch.float32) == torch.bfloat16  # the suite's forced answer
    assert precision.cpu_autocast_dtype() == torch.float32


@pytest.mark.parametrize("device, dtype, want", [
    ("cpu", torch.bfloat16, (True, torch.bfloat16)),
    ("cpu", torch.float32, (False, None)),
])
def test_training_autocast_follows_the_decision(device, dtype, want):
    precision._force_cpu_autocast(dtype)
    with precision.training_autocast(device):
        enabled, got = cpu_autocast_state()
    assert (enabled, got if enabled else None) == want


@pytest.mark.parametrize("env", [{"ONEDNN_MAX_CPU_ISA": "AVX2"}, {"DNNL_MAX_CPU_ISA": "AVX2"}],
                         ids=["ONEDNN", "DNNL"])
def test_a_onednn_isa_limit_in_the_environment_gives_float32(env):
    """In a fresh process, as a user would set it (oneDNN reads it once)."""
    script = ("import warnings, torch\n"
              "from tessarin.trainers import precision\n"
              "with warnings.catch_warnings(record=True) as caught:\n"
              "    warnings.simplefilter('always')\n"
              "    print(precision.cpu_autocast_dtype(), precision.cpu_autocast_dtype())\n"
              "print(len(caught))\n")
    clean = {k: v for k, v in os.environ.items() if k not in ("ONEDNN_MAX_CPU_ISA", "DNNL_MAX_CPU_ISA")}
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, env=dict(clean, **env), check=True,
                         capture_output=True, text=True).stdout.split()
    assert out == ["torch.float32", "torch.float32", "1"]
