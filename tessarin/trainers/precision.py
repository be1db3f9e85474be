"""The precision of CPU training epochs: bfloat16 autocast or float32.

    from tessarin.trainers.precision import cpu_autocast_dtype
    cpu_autocast_dtype()   # torch.bfloat16, or torch.float32 (autocast off)

PyTorch computes bfloat16 matrix products and convolutions fast on the CPU
only through oneDNN, on CPUs with AVX-512 (BW, VL, DQ); elsewhere they run as
scalar loops (PyTorch 1.13: about 140 times slower than float32) or still
slower than float32 (PyTorch 2.x without oneDNN). So the training epochs of
LMTrainer, ASRTrainer and ProgressiveTrainer run under bfloat16 autocast on
the CPU only where that is fast, and otherwise in float32 with autocast off.
CUDA always uses float16 autocast.

The decision is made once per process, the first time a CPU training epoch
needs it (nothing runs at import): first what PyTorch and the CPU report
(oneDNN built in and switched on, AVX-512, no ONEDNN_MAX_CPU_ISA /
DNNL_MAX_CPU_ISA limit below AVX-512), then a short probe that times a small
bfloat16 linear layer and convolution under autocast against float32 and
catches an error. Switching oneDNN off (torch.backends.mkldnn.enabled = False,
or torch.backends.mkldnn.flags(enabled=False)) is honoured from the next
training batch on (each batch asks): while it is off the answer is float32,
and switching it on again returns the decision kept for oneDNN. A fallback to float32 is announced once per process
with warnings.warn, with the reason; nothing is said when bfloat16 is used.

Tests force an answer with the private switch _force_cpu_autocast(dtype)
(torch.bfloat16 or torch.float32; None returns to the decision) and start the
decision afresh with _forget().
"""
import os
import time
import warnings

import torch

__all__ = ["cpu_autocast_dtype", "cpu_autocast_reason", "training_autocast"]

# The oneDNN ISA limits below AVX-512 (avx512_core); oneDNN computes bfloat16
# products only from avx512_core up.
_BELOW_AVX512 = {"SSE41", "AVX", "AVX2", "AVX2_VNNI", "AVX2_VNNI_2", "AVX512_MIC", "AVX512_MIC_4OPS"}

# A bfloat16 probe slower than this many times its float32 twin is slow
# (a fast oneDNN path is at or below float32; slow ones are 2 to 140 times).
_SLOW_RATIO = 1.5

_forced = None      # the dtype a test forces, or None
_decided = None     # (dtype, reason) kept for oneDNN switched on
_warned = False     # the fallback warning was given
_decision_seconds = None  # what the decision cost, for the benchmarks


def cpu_autocast_dtype():
    """torch.bfloat16 when CPU training epochs run under bfloat16 autocast,
    torch.float32 when they run in float32 with autocast off."""
    global _warned
    if _forced is not None:
        return _forced
    dtype, reason = _decision()
    if reason is not None and not _warned:
        _warned = True
        warnings.warn(f"bfloat16 autocast is slow on this CPU ({reason}); training in float32", stacklevel=2)
    return dtype


def cpu_autocast_reason():
    """Why CPU training runs in float32 (a text), or None when it uses bfloat16."""
    if _forced is not None:
        return None if _forced == torch.bfloat16 else "forced"
    return _decision()[1]


def training_autocast(device_type):
    """The autocast context of a training epoch on `device_type` ("cuda",
    "cpu"): float16 on CUDA; on the CPU bfloat16 or autocast off, as
    cpu_autocast_dtype() decides."""
    if device_type == "cuda":
        return torch.autocast(device_type="cuda", dtype=torch.float16)
    enabled = device_type != "cpu" or cpu_autocast_dtype() == torch.bfloat16
    return torch.autocast(device_type=device_type, dtype=torch.bfloat16, enabled=enabled)


# ---------------------------------------------------------------------------
# The decision

def _decision():
    global _decided, _decision_seconds
    if not torch.backends.mkldnn.is_available():
        return torch.float32, "this PyTorch has no oneDNN, so no fast bfloat16 matrix products"
    if not torch.backends.mkldnn.enabled:
        return torch.float32, "oneDNN is switched off, so no fast bfloat16 matrix products"
    if _decided is None:
        start = time.perf_counter()
        reason = _static_reason(_cpu_facts())
        if reason is None:
            reason = _probe()
        _decided = (torch.float32 if reason else torch.bfloat16, reason)
        _decision_seconds = time.perf_counter() - start
    return _decided


def _cpu_facts():
    """What the CPU and oneDNN's settings report: {"avx512": bool, "isa_limit": text or None}."""
    return {"avx512": _has_avx512(), "isa_limit": os.environ.get("ONEDNN_MAX_CPU_ISA")
            or os.environ.get("DNNL_MAX_CPU_ISA")}


def _has_avx512():
    """AVX-512 F, BW, VL and DQ, which oneDNN needs for bfloat16."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    return {"avx512f", "avx512bw", "avx512vl", "avx512dq"} <= flags
    except OSError:
        pass
    # Elsewhere: what ATen's dispatcher found (it needs the same four).
    backends_cpu = getattr(torch.backends, "cpu", None)
    if backends_cpu is not None and hasattr(backends_cpu, "get_cpu_capability"):
        return backends_cpu.get_cpu_capability().startswith("AVX512")
    return "CPU capability usage: AVX512" in torch.__config__.show()


def _static_reason(facts):
    if not facts["avx512"]:
        return "no AVX-512, so no oneDNN bfloat16 matrix products"
    limit = facts["isa_limit"]
    if limit and limit.strip().upper() in _BELOW_AVX512:
        return f"oneDNN is limited to {limit.strip().upper()} by its MAX_CPU_ISA setting, so no bfloat16 matrix products"
    return None


def _probe():
    """None when a small bfloat16 product under autocast is about as fast as
    float32, else the reason why not (also when it raises)."""
    try:
        bf16, fp32 = _time_products()
    except Exception as error:  # oneDNN refuses the primitive, an unsupported type, ...
        return f"a bfloat16 matrix product failed: {error}"
    if bf16 > _SLOW_RATIO * fp32:
        return f"a bfloat16 matrix product took {bf16 / fp32:.1f} times as long as in float32"
    return None


def _time_products(rounds=3):
    """Best seconds of (bfloat16 under autocast, float32) for a linear layer's
    forward and backward and a channels-last convolution's forward, the
    products a training step is made of. A few milliseconds in all where
    bfloat16 is fast; a slow bfloat16 path stops after its first round."""
    g = torch.Generator().manual_seed(0)
    x = torch.randn(32, 256, generator=g)
    w = torch.randn(256, 256, generator=g).div_(16).requires_grad_()
    image = torch.randn(2, 32, 40, 24, generator=g).contiguous(memory_format=torch.channels_last)
    kernel = torch.randn(32, 32, 3, 3, generator=g).div_(32).contiguous(memory_format=torch.channels_last)

    def step():
        y = torch.nn.functional.linear(x, w)
        y.float().sum().backward()
        torch.nn.functional.conv2d(image, kernel, stride=2)

    def timed(bf16):
        with torch.autocast(device_type="cpu", dtype=torch.bfloat16, enabled=bf16):
            start = time.perf_counter()
            step()
            return time.perf_counter() - start

    # On one thread: the kernels' speed, not the thread pool's start-up or a
    # busy machine's scheduling, which swamp products this small.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        with torch.inference_mode(False), torch.enable_grad():
            timed(False), timed(True)  # first calls build oneDNN primitives
            best_fp32 = best_bf16 = float("inf")
            for _ in range(rounds):
                best_fp32 = min(best_fp32, timed(False))
                best_bf16 = min(best_bf16, timed(True))
                if best_bf16 > 4 * _SLOW_RATIO * best_fp32:
                    break
    finally:
        torch.set_num_threads(threads)
    return best_bf16, best_fp32


# ---------------------------------------------------------------------------
# Private switches for tests and benchmarks

def _force_cpu_autocast(dtype):
    """Forces cpu_autocast_dtype() to `dtype` (torch.bfloat16 or torch.float32;
    None: back to the decision). Returns the value forced before."""
    global _forced
    if dtype not in (None, torch.bfloat16, torch.float32):
        raise ValueError(f"expected torch.bfloat16, torch.float32 or None, got {dtype!r}")
    previous, _forced = _forced, dtype
    return previous


def _forget():
    """Drops the kept decision and the record of the warning, so the next
    question decides afresh (tests; the benchmarks' timing of the decision)."""
    global _decided, _warned, _decision_seconds
    _decided, _warned, _decision_seconds = None, False, None
