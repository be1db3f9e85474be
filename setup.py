"""Build script: one C++ extension module per source file under csrc/.

    python3 setup.py -q build_ext --inplace      (what `make build` runs)

The build prints one line with the number of compilers it runs at once and
why, then one line per module it builds. V=1 (or TESSARIN_VERBOSE=1) shows
every compiler command and its whole output. TESSARIN_WERROR=1 turns the
toolkit's own warnings into errors (CI sets it).

Compilers in parallel: MAX_JOBS when set (it always wins), else the count given
with -j (-j 0 builds one module at a time, as setuptools does), else as many as
this process's CPUs and its available memory allow (see compiler_jobs).
TESSARIN_MODULES (comma-separated dotted names) restricts the build to some of
the modules, which keeps rebuilds quick while working on one of them.
"""
import glob
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

MODULES = [
    "tessarin.model.quistral",
    "tessarin.model.marrowit",
    "tessarin.model.saltrevo",
    "tessarin.model.pellogen",
    "tessarin.model.gorvath",
    "nimbrel.nn.linear",
    "nimbrel.nn.rennacor",
    "nimbrel.nn.nestaric",
    "tessarin.data.junnet",
    "tessarin.data.lorrimew",
    "tessarin.data.orbisk",
    "tessarin.utils.kelvane",
    "tessarin.utils.hallisk",
    "tessarin.trainers.fenwold",
    "tessarin.trainers.dremmick",
    "tessarin.trainers.brisvane",
]

# Peak resident memory of one compiler, the largest over the sixteen modules:
# 0.75 GB with g++ 12 (Debian 12, PyTorch 1.13; tessarin.trainers.fenwold) and
# 0.82 GB with g++ 14 (Debian 13, PyTorch 2.6; tessarin.model.gorvath), measured
# around each compiler by bench/build.py (bench/README.md), plus a tenth.
GB = 10**9
COMPILER_PEAK_BYTES = int(0.9 * GB)
# Memory left to everything else while the build runs (a training job beside
# it, the desktop): a fixed floor plus a share of what is available.
HEADROOM_FLOOR_BYTES = 2 * GB
HEADROOM_SHARE = 0.25


def compiler_jobs(cpus, available, cgroup_available=None, max_jobs=None, jobs=None):
    """(count, reason): how many compilers to run at once.

    `cpus`: CPUs this process may run on; `available`: bytes the system can
    give without swapping (/proc/meminfo's MemAvailable); `cgroup_available`:
    what the process's memory cgroups still allow, or None without a limit;
    `max_jobs`: the MAX_JOBS setting as a string, or None; `jobs`: the count
    given with -j (setuptools' `parallel`), or None. MAX_JOBS wins when it is
    a positive integer, and anything else in it is a ValueError; then -j, where
    0 builds one module at a time, as setuptools does; otherwise the count is
    the smallest of the CPUs and of (available - headroom) / one compiler's
    peak, and at least 1.
    """
    if max_jobs is not None and str(max_jobs).strip():
        text = str(max_jobs).strip()
        if not (text.isascii() and text.isdigit()) or int(text) < 1:
            raise ValueError(f"MAX_JOBS must be a positive integer, not {max_jobs!r}")
        return int(text), "MAX_JOBS"
    # setuptools' True (set by a caller, never by -j) means "as many as the
    # CPUs", which the rule below refines; False and 0 mean one at a time.
    if jobs is not None and jobs is not True:
        if int(jobs) < 0:
            raise ValueError(f"-j must be 0 or more, not {int(jobs)}")
        if int(jobs) == 0:
            return 1, "-j 0 builds one at a time, as in setuptools"
        return int(jobs), f"-j {int(jobs)}"
    memory, where = available, "available"
    if cgroup_available is not None and cgroup_available < available:
        memory, where = cgroup_available, "left in this process's memory cgroup"
    headroom = HEADROOM_FLOOR_BYTES + HEADROOM_SHARE * memory
    by_memory = int(max(0.0, memory - headroom) // COMPILER_PEAK_BYTES)
    count = max(1, min(cpus, by_memory))
    reason = (f"{cpus} CPUs; {memory / GB:.1f} GB {where}, less {headroom / GB:.1f} GB headroom, "
              f"at {COMPILER_PEAK_BYTES / GB:.2f} GB per compiler")
    return count, reason


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def mem_available():
    """MemAvailable of /proc/meminfo in bytes (MemFree on kernels without it)."""
    fields = {}
    for line in (_read("/proc/meminfo") or "").splitlines():
        name, _, rest = line.partition(":")
        parts = rest.split()
        if parts and parts[0].isdigit():
            fields[name] = int(parts[0]) * 1024
    return fields.get("MemAvailable", fields.get("MemFree", 0))


def _left_in_cgroup(folder, limit_file, usage_file, inactive):
    """A cgroup folder's limit less what it uses, reclaimable file pages
    counted as free; None where the folder sets no limit or cannot be read."""
    limit = (_read(os.path.join(folder, limit_file)) or "").strip()
    usage = (_read(os.path.join(folder, usage_file)) or "").strip()
    if not usage.isdigit():
        return None
    stat = {}
    for entry in (_read(os.path.join(folder, "memory.stat")) or "").splitlines():
        key, _, value = entry.partition(" ")
        if value.strip().isdigit():
            stat[key] = int(value)
    # v1's hierarchical_memory_limit is the least limit of the folder and those
    # above it, which a container may not see. No limit is "max" in v2 and a
    # huge number in v1.
    limits = [int(limit)] if limit.isdigit() else []
    limits += [stat["hierarchical_memory_limit"]] if "hierarchical_memory_limit" in stat else []
    limits = [n for n in limits if n < 2**60]
    if not limits:
        return None
    return max(0, min(limits) - int(usage) + stat.get(inactive, 0))


def cgroup_available(root="/"):
    """Bytes this process's memory cgroups still allow, or None without a
    limit: the least of what is left (see _left_in_cgroup) in its cgroup and
    in each folder above it up to the mount's root, where a slice or a pod may
    set the limit. Reads cgroup v2 (memory.max) or v1 (memory.limit_in_bytes).
    `root` is the file system's root, another one in tests."""
    best = None
    for line in (_read(os.path.join(root, "proc/self/cgroup")) or "").splitlines():
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            mount, files = "sys/fs/cgroup", ("memory.max", "memory.current", "inactive_file")
        elif "memory" in controllers.split(","):
            mount, files = "sys/fs/cgroup/memory", ("memory.limit_in_bytes", "memory.usage_in_bytes",
                                                    "total_inactive_file")
        else:
            continue
        # Inside a container the cgroup's own folder is often mounted as the
        # root, and the folders the path names below it do not exist.
        base = os.path.normpath(os.path.join(root, mount))
        folder = os.path.normpath(os.path.join(base, path.lstrip("/")))
        while True:
            left = _left_in_cgroup(folder, *files)
            if left is not None:
                best = left if best is None else min(best, left)
            if len(folder) <= len(base):
                break
            folder = os.path.dirname(folder)
    return best


def source_of(module):
    return os.path.join("csrc", *module.split(".")) + ".cpp"


def selected_modules():
    wanted = os.environ.get("TESSARIN_MODULES", "").strip()
    names = [n.strip() for n in wanted.split(",") if n.strip()] if wanted else MODULES
    # Only modules whose source exists yet are built.
    return [n for n in names if os.path.exists(os.path.join(HERE, source_of(n)))]


def verbose():
    return os.environ.get("V", "") not in ("", "0") or os.environ.get("TESSARIN_VERBOSE", "") not in ("", "0")


def build_ext_command():
    """The build_ext command class of this build."""
    from torch.utils.cpp_extension import BuildExtension

    class BuildExtensions(BuildExtension):
        """Compiles the modules in parallel (see compiler_jobs), each compiler's
        output kept until it ends: a module that builds cleanly prints one line,
        one with warnings or errors prints what its compiler said."""

        def __init__(self, *args, **kwargs):
            # Each module is one source: a plain compile per module, so each
            # compiler's output can be captured on its own.
            kwargs["use_ninja"] = False
            super().__init__(*args, **kwargs)

        def finalize_options(self):
            super().finalize_options()
            from setuptools.errors import OptionError
            cpus, available, left = len(os.sched_getaffinity(0)), mem_available(), cgroup_available()
            try:
                self.parallel, self._why = compiler_jobs(cpus, available, left, os.environ.get("MAX_JOBS"),
                                                         self.parallel)
            except ValueError as error:
                # setup() ends on an OptionError with one "error: ..." line.
                raise OptionError(str(error)) from None
            self._done = 0
            self._lock = threading.Lock()

        def build_extensions(self):
            print(f"Up to {self.parallel} compiler{'s' if self.parallel != 1 else ''} at once ({self._why})",
                  flush=True)
            self.compiler.spawn = self._spawn
            super().build_extensions()
            if not self._done:
                print(f"All {len(self.extensions)} modules are up to date", flush=True)

        def _spawn(self, cmd):
            if verbose():
                print(" ".join(cmd), flush=True)
            result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    errors="replace")
            if result.stdout and (verbose() or result.returncode or "warning" in result.stdout):
                with self._lock:
                    sys.stdout.write(result.stdout)
                    sys.stdout.flush()
            if result.returncode:
                from setuptools.errors import ExecError
                raise ExecError(f"command {os.path.basename(cmd[0])!r} failed with exit code "
                                         f"{result.returncode}")

        def build_extension(self, ext):
            target = self.get_ext_fullpath(ext.name)
            before = os.path.getmtime(target) if os.path.exists(target) else None
            start = time.monotonic()
            super().build_extension(ext)
            if os.path.exists(target) and os.path.getmtime(target) != before:
                with self._lock:
                    self._done += 1
                    print(f"  [{self._done}/{len(self.extensions)}] {ext.name} "
                          f"({time.monotonic() - start:.0f} s)", flush=True)

    return BuildExtensions


def main():
    import contextlib
    import io

    try:
        from setuptools import find_packages, setup
        # Importing PyTorch's extension tools on a machine with a CUDA folder and
        # no GPU prints where it found CUDA; nothing here builds for CUDA.
        with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
            from torch.utils.cpp_extension import CppExtension, include_paths
    except ModuleNotFoundError as error:
        # A build before `make deps`, or pip's isolated build environment,
        # which holds setuptools but never PyTorch.
        if error.name == "torch":
            sys.exit(f"error: the build needs PyTorch, which {sys.executable} cannot import: run `make deps` "
                     "(as root) first; to install with pip, PyTorch must be installed, then "
                     "`pip install --no-build-isolation .`")
        if error.name == "setuptools":
            sys.exit(f"error: the build needs setuptools, which {sys.executable} cannot import: "
                     "run `make deps` (as root) first")
        raise

    # ccache's compiler links keep rebuilds of unchanged sources instant.
    if "CXX" not in os.environ and os.path.exists("/usr/lib/ccache/g++"):
        os.environ["CXX"] = "/usr/lib/ccache/g++"
        os.environ.setdefault("CC", "/usr/lib/ccache/gcc")

    # A header change rebuilds every module (the skip test compares the built
    # module with these files).
    headers = sorted(glob.glob(os.path.join("csrc", "**", "*.h"), recursive=True)
                     + glob.glob(os.path.join("csrc", "**", "*.inc"), recursive=True))
    # PyTorch's and Python's headers are system headers: their warnings are
    # theirs. -I for the same folders (added by the tools) is then ignored.
    import sysconfig
    system_dirs = include_paths() + [sysconfig.get_paths()["include"]]
    isystem = [arg for d in dict.fromkeys(system_dirs) for arg in ("-isystem", d)]
    werror = ["-Werror"] if os.environ.get("TESSARIN_WERROR", "") not in ("", "0") else []

    # Modules whose kernels split work with at::parallel_for: with PyTorch's
    # OpenMP backend that template runs in parallel only where the module
    # itself is compiled with OpenMP (it then shares PyTorch's libgomp pool).
    parallel_modules = {"tessarin.model.gorvath", "tessarin.model.pellogen"}

    ext_modules = [
        CppExtension(
            name,
            [source_of(name)],
            include_dirs=[os.path.join(HERE, "csrc")],
            depends=headers,
            # AT_PER_OPERATOR_HEADERS: ATen's headers include single operators
            # (<ATen/ops/NAME.h>), as the sources do, not all two thousand.
            extra_compile_args=(["-O2", "-g0", "-std=c++17", "-fvisibility=hidden", "-Wall", "-Wextra",
                                 "-DAT_PER_OPERATOR_HEADERS"]
                                + isystem + werror + (["-fopenmp"] if name in parallel_modules else [])),
            extra_link_args=["-fopenmp"] if name in parallel_modules else [],
        )
        for name in selected_modules()
    ]

    setup(
        name="tessarin",
        version="0.1.0",
        description="Transformer training toolkit for speech recognition and language modelling",
        packages=find_packages(include=["tessarin", "tessarin.*", "nimbrel", "nimbrel.*"]),
        ext_modules=ext_modules,
        cmdclass={"build_ext": build_ext_command()},
        python_requires=">=3.10",
        zip_safe=False,
    )


if __name__ == "__main__":
    main()
