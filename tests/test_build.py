"""The build's choice of parallel compilers, and what the sources include."""
import importlib.util
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GB = 10**9


@pytest.fixture(scope="module")
def setup_py():
    # Imported under another name, setup.py defines its functions and builds nothing.
    spec = importlib.util.spec_from_file_location("tessarin_setup", os.path.join(ROOT, "setup.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# (CPUs, available, cgroup's remaining memory or None, MAX_JOBS or None, -j or None) -> compilers
JOB_CASES = {
    "this machine: 16 CPUs, 22 GB free": (16, 22 * GB, None, None, None, 16),
    "16-thread laptop with 13 GB free": (16, 13 * GB, None, None, None, 8),
    "8 GB free": (16, 8 * GB, None, None, None, 4),
    "memory below the headroom still builds": (16, 1 * GB, None, None, None, 1),
    "nothing free": (16, 0, None, None, None, 1),
    "fewer CPUs than memory allows": (4, 22 * GB, None, None, None, 4),
    "one CPU": (1, 64 * GB, None, None, None, 1),
    "cgroup allows less than the system has": (16, 22 * GB, 6 * GB, None, None, 2),
    "cgroup allows more than the system has": (16, 8 * GB, 64 * GB, None, None, 4),
    "MAX_JOBS wins over memory": (16, 2 * GB, None, "12", None, 12),
    "MAX_JOBS wins over CPUs": (2, 22 * GB, 1 * GB, "6", None, 6),
    "MAX_JOBS with blanks": (16, 22 * GB, None, " 3 ", None, 3),
    "empty MAX_JOBS means unset": (16, 22 * GB, None, "", None, 16),
    "-j 1 is one compiler": (16, 22 * GB, None, None, 1, 1),
    "-j 0 builds one at a time": (16, 22 * GB, None, None, 0, 1),
    "-j wins over CPUs and memory": (4, 2 * GB, None, None, 6, 6),
    "setuptools' False is one at a time": (16, 22 * GB, None, None, False, 1),
    "setuptools' True is the memory rule": (16, 13 * GB, None, None, True, 8),
    "MAX_JOBS wins over -j": (16, 22 * GB, None, "3", 1, 3),
    "empty MAX_JOBS leaves -j": (16, 22 * GB, None, " ", 2, 2),
}


@pytest.mark.parametrize("cpus, available, cgroup, max_jobs, jobs, expected", JOB_CASES.values(),
                         ids=JOB_CASES.keys())
def test_compiler_count(setup_py, cpus, available, cgroup, max_jobs, jobs, expected):
    count, reason = setup_py.compiler_jobs(cpus, available, cgroup, max_jobs, jobs)
    assert count == expected
    if max_jobs is not None and max_jobs.strip():
        assert reason == "MAX_JOBS"
    elif jobs is not None and jobs is not True:
        assert reason == (f"-j {jobs}" if jobs else "-j 0 builds one at a time, as in setuptools")
    else:
        assert f"{cpus} CPUs" in reason and "per compiler" in reason
        assert ("cgroup" in reason) == (cgroup is not None and cgroup < available)


def test_the_count_leaves_the_headroom_free(setup_py):
    for available in range(0, 64 * GB, GB // 4):
        count, _ = setup_py.compiler_jobs(256, available)
        if count > 1:
            assert count * setup_py.COMPILER_PEAK_BYTES <= available - setup_py.HEADROOM_FLOOR_BYTES


@pytest.mark.parametrize("value", ["0", "-2", "four", "2.5", "\u00b2"])
def test_bad_max_jobs_is_refused(setup_py, value):
    with pytest.raises(ValueError, match="MAX_JOBS must be a positive integer"):
        setup_py.compiler_jobs(16, 22 * GB, None, value)


def test_negative_jobs_are_refused(setup_py):
    with pytest.raises(ValueError, match="^-j must be 0 or more, not -1$"):
        setup_py.compiler_jobs(16, 22 * GB, None, None, -1)


@pytest.fixture
def finalized_build_ext(setup_py, monkeypatch):
    """(count, reason) of the build_ext command finalized from a command line,
    parsed as `setup.py` parses it; nothing is built."""
    from setuptools.dist import Distribution

    command = setup_py.build_ext_command()

    def finalize(*args, max_jobs=None):
        if max_jobs is None:
            monkeypatch.delenv("MAX_JOBS", raising=False)
        else:
            monkeypatch.setenv("MAX_JOBS", max_jobs)
        dist = Distribution({"name": "probe", "cmdclass": {"build_ext": command},
                             "script_args": ["build_ext", *args]})
        dist.parse_command_line()
        build_ext = dist.get_command_obj("build_ext")
        build_ext.ensure_finalized()
        return build_ext.parallel, build_ext._why

    return finalize


# command line, MAX_JOBS -> (compilers, reason)
COMMAND_LINE_CASES = {
    "-j 1": (["-j", "1"], None, (1, "-j 1")),
    "-j 0": (["-j", "0"], None, (1, "-j 0 builds one at a time, as in setuptools")),
    "--parallel": (["--parallel=3"], None, (3, "-j 3")),
    "MAX_JOBS wins over -j": (["-j", "1"], "2", (2, "MAX_JOBS")),
}


@pytest.mark.parametrize("args, max_jobs, expected", COMMAND_LINE_CASES.values(), ids=COMMAND_LINE_CASES.keys())
def test_command_line_count(finalized_build_ext, args, max_jobs, expected):
    assert finalized_build_ext(*args, max_jobs=max_jobs) == expected


def test_command_line_without_a_count_takes_the_memory_rule(finalized_build_ext):
    count, reason = finalized_build_ext()
    assert count >= 1 and "CPUs" in reason and "per compiler" in reason


@pytest.mark.parametrize("args, max_jobs, message", [
    ([], "four", "MAX_JOBS must be a positive integer, not 'four'"),
    ([], "0", "MAX_JOBS must be a positive integer, not '0'"),
    (["-j", "-1"], None, "-j must be 0 or more, not -1"),
])
def test_command_line_refuses_a_bad_count(finalized_build_ext, args, max_jobs, message):
    from setuptools.errors import OptionError

    with pytest.raises(OptionError) as raised:
        finalized_build_ext(*args, max_jobs=max_jobs)
    assert str(raised.value) == message


def test_bad_max_jobs_ends_the_build_in_one_line(tmp_path):
    # No module is selected, so nothing could be built had the check let it through.
    env = dict(os.environ, MAX_JOBS="-3", TESSARIN_MODULES="no.such.module")
    result = subprocess.run([sys.executable, "setup.py", "-q", "build_ext", "--build-lib", str(tmp_path / "lib"),
                             "--build-temp", str(tmp_path / "tmp")],
                            cwd=ROOT, env=env, capture_output=True, text=True)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "error: MAX_JOBS must be a positive integer, not '-3'\n")


def test_cgroup_reading(setup_py, tmp_path, monkeypatch):
    """v1 and v2 limits, the cgroup's own folder or the mount's root, no limit."""
    files = {}

    def fake_read(path):
        return files.get(path)

    monkeypatch.setattr(setup_py, "_read", fake_read)
    files["/proc/self/cgroup"] = "0::/job\n"
    files["/sys/fs/cgroup/job/memory.max"] = str(8 * GB)
    files["/sys/fs/cgroup/job/memory.current"] = str(3 * GB)
    files["/sys/fs/cgroup/job/memory.stat"] = f"anon 1\ninactive_file {GB}\n"
    assert setup_py.cgroup_available() == 6 * GB
    files["/sys/fs/cgroup/job/memory.max"] = "max"
    assert setup_py.cgroup_available() is None
    files.clear()
    files["/proc/self/cgroup"] = "4:memory:/a/b\n1:cpu:/\n"
    files["/sys/fs/cgroup/memory/memory.limit_in_bytes"] = str(4 * GB)   # the folder is the mount's root
    files["/sys/fs/cgroup/memory/memory.usage_in_bytes"] = str(5 * GB)
    assert setup_py.cgroup_available() == 0
    files["/sys/fs/cgroup/memory/memory.limit_in_bytes"] = "9223372036854771712"   # v1's "no limit"
    assert setup_py.cgroup_available() is None


V1_NO_LIMIT = "9223372036854771712"
# A fake file system's files (path below its root: text) -> bytes left, or None without a limit
CGROUP_TREES = {
    "v2: the limit on the user's slice, none on the session": ({
        "proc/self/cgroup": "0::/user.slice/user-1000.slice/session-3.scope\n",
        "sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope/memory.max": "max\n",
        "sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope/memory.current": f"{GB}\n",
        "sys/fs/cgroup/user.slice/user-1000.slice/memory.max": f"{6 * GB}\n",
        "sys/fs/cgroup/user.slice/user-1000.slice/memory.current": f"{2 * GB}\n",
        "sys/fs/cgroup/user.slice/user-1000.slice/memory.stat": f"anon {GB}\ninactive_file {GB}\n",
        "sys/fs/cgroup/user.slice/memory.max": "max\n",
        "sys/fs/cgroup/user.slice/memory.current": f"{3 * GB}\n",
    }, 5 * GB),
    "v2: a pod allows less than its container": ({
        "proc/self/cgroup": "0::/kubepods.slice/pod1.slice/container1.scope\n",
        "sys/fs/cgroup/kubepods.slice/pod1.slice/container1.scope/memory.max": f"{8 * GB}\n",
        "sys/fs/cgroup/kubepods.slice/pod1.slice/container1.scope/memory.current": f"{GB}\n",
        "sys/fs/cgroup/kubepods.slice/pod1.slice/memory.max": f"{4 * GB}\n",
        "sys/fs/cgroup/kubepods.slice/pod1.slice/memory.current": f"{3 * GB}\n",
    }, 1 * GB),
    "v2: a container allows less than its pod": ({
        "proc/self/cgroup": "0::/kubepods.slice/pod1.slice/container1.scope\n",
        "sys/fs/cgroup/kubepods.slice/pod1.slice/container1.scope/memory.max": f"{2 * GB}\n",
        "sys/fs/cgroup/kubepods.slice/pod1.slice/container1.scope/memory.current": f"{GB}\n",
        "sys/fs/cgroup/kubepods.slice/pod1.slice/memory.max": f"{16 * GB}\n",
        "sys/fs/cgroup/kubepods.slice/pod1.slice/memory.current": f"{3 * GB}\n",
    }, 1 * GB),
    "v2 in a container: its own cgroup mounted as the root": ({
        "proc/self/cgroup": "0::/system.slice/docker-abc.scope\n",
        "sys/fs/cgroup/memory.max": f"{3 * GB}\n",
        "sys/fs/cgroup/memory.current": f"{GB}\n",
    }, 2 * GB),
    "v2 without a limit": ({
        "proc/self/cgroup": "0::/user.slice/session-3.scope\n",
        "sys/fs/cgroup/user.slice/session-3.scope/memory.max": "max\n",
        "sys/fs/cgroup/user.slice/session-3.scope/memory.current": f"{GB}\n",
        "sys/fs/cgroup/user.slice/memory.max": "max\n",
        "sys/fs/cgroup/user.slice/memory.current": f"{GB}\n",
    }, None),
    "v1: the limit on a parent folder": ({
        "proc/self/cgroup": "4:memory:/jobs/build\n1:cpu:/\n",
        "sys/fs/cgroup/memory/jobs/build/memory.limit_in_bytes": V1_NO_LIMIT,
        "sys/fs/cgroup/memory/jobs/build/memory.usage_in_bytes": f"{GB}",
        "sys/fs/cgroup/memory/jobs/memory.limit_in_bytes": f"{5 * GB}",
        "sys/fs/cgroup/memory/jobs/memory.usage_in_bytes": f"{2 * GB}",
        "sys/fs/cgroup/memory/jobs/memory.stat": f"cache {GB}\ntotal_inactive_file {GB}\n",
        "sys/fs/cgroup/memory/memory.limit_in_bytes": V1_NO_LIMIT,
        "sys/fs/cgroup/memory/memory.usage_in_bytes": f"{10 * GB}",
    }, 4 * GB),
    "v1 in a container: the hierarchical limit of folders it cannot see": ({
        "proc/self/cgroup": "4:memory:/docker/abc\n",
        "sys/fs/cgroup/memory/memory.limit_in_bytes": V1_NO_LIMIT,
        "sys/fs/cgroup/memory/memory.usage_in_bytes": f"{GB}",
        "sys/fs/cgroup/memory/memory.stat": f"hierarchical_memory_limit {3 * GB}\ntotal_inactive_file 0\n",
    }, 2 * GB),
}


@pytest.mark.parametrize("files, expected", CGROUP_TREES.values(), ids=CGROUP_TREES.keys())
def test_cgroup_limits_up_to_the_root(setup_py, tmp_path, files, expected):
    for path, text in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    assert setup_py.cgroup_available(tmp_path) == expected


# An interpreter without the module: each import of it fails as where it is not installed.
WITHOUT = """import runpy, sys
class Without:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == {module!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, Without())
sys.argv = ["setup.py", "-q", "build_ext", "--inplace"]
runpy.run_path("setup.py", run_name="__main__")
"""


@pytest.mark.parametrize("module, message", [
    ("torch", "error: the build needs PyTorch, which {python} cannot import: run `make deps` (as root) first; "
              "to install with pip, PyTorch must be installed, then `pip install --no-build-isolation .`"),
    ("setuptools", "error: the build needs setuptools, which {python} cannot import: run `make deps` (as root) first"),
])
def test_a_build_without_its_packages_says_to_install_them(module, message):
    result = subprocess.run([sys.executable, "-c", WITHOUT.format(module=module)], cwd=ROOT,
                            capture_output=True, text=True)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message.format(python=sys.executable) + "\n")


def test_mem_available_reads_meminfo(setup_py, monkeypatch):
    monkeypatch.setattr(setup_py, "_read", lambda path: "MemTotal: 100 kB\nMemFree: 20 kB\nMemAvailable: 60 kB\n")
    assert setup_py.mem_available() == 60 * 1024


# The modules use ATen, autograd and PyTorch's Python bindings; the C++
# front-end (torch/torch.h, torch::nn, torch::optim, torch::data, ...) and
# torch/extension.h, which brings all of it, are not included anywhere. Of the
# front-end's folder only version.h (the version macros) is read.
FRONT_END = re.compile(r'#\s*include\s*[<"](torch/(?!csrc/)(?!version\.h)[^>"]+|torch/csrc/api/[^>"]+)[>"]')


def test_no_source_includes_the_cpp_front_end():
    found = []
    for folder, _, names in os.walk(os.path.join(ROOT, "csrc")):
        for name in names:
            path = os.path.join(folder, name)
            with open(path) as f:
                for number, line in enumerate(f, 1):
                    match = FRONT_END.search(line)
                    if match:
                        found.append(f"{os.path.relpath(path, ROOT)}:{number}: {match.group(1)}")
    assert found == []
    assert FRONT_END.search("#include <torch/extension.h>") and FRONT_END.search("#include <torch/nn/module.h>")
    assert not FRONT_END.search("#include <torch/csrc/utils/pybind.h>")


def test_attribute_probes_keep_every_error_but_attribute_error():
    # pybind11's hasattr and three-argument getattr clear whatever the lookup
    # raised, a KeyboardInterrupt included; the sources use has_attr/attr_or.
    probe = re.compile(r"py::hasattr\(|py::getattr\(")
    found = []
    for folder, _, names in os.walk(os.path.join(ROOT, "csrc")):
        for name in names:
            path = os.path.join(folder, name)
            with open(path) as f:
                text = f.read()
            for match in probe.finditer(text):
                depth, commas, i = 1, 0, match.end()
                while depth:
                    depth += {"(": 1, ")": -1}.get(text[i], 0)
                    commas += text[i] == "," and depth == 1
                    i += 1
                if match.group(0) == "py::hasattr(" or commas == 2:
                    found.append(f"{os.path.relpath(path, ROOT)}:{text.count(chr(10), 0, match.start()) + 1}")
    assert found == []
