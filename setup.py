"""Build script: one C++ extension module per source file under csrc/.

    python3 setup.py build_ext --inplace -j 16

TESSARIN_MODULES (comma-separated dotted names) restricts the build to some of
the modules, which keeps rebuilds quick while working on one of them.
"""
import copy
import os

from setuptools import find_packages, setup
from torch.utils.cpp_extension import BuildExtension, CppExtension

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


def source_of(module):
    return os.path.join("csrc", *module.split(".")) + ".cpp"


def selected_modules():
    wanted = os.environ.get("TESSARIN_MODULES", "").strip()
    names = [n.strip() for n in wanted.split(",") if n.strip()] if wanted else MODULES
    # Only modules whose source exists yet are built.
    return [n for n in names if os.path.exists(os.path.join(HERE, source_of(n)))]


# ccache's compiler links keep rebuilds of unchanged sources instant.
if "CXX" not in os.environ and os.path.exists("/usr/lib/ccache/g++"):
    os.environ["CXX"] = "/usr/lib/ccache/g++"
    os.environ.setdefault("CC", "/usr/lib/ccache/gcc")



class BuildExtensions(BuildExtension):
    """Builds each module in a temp folder of its own: the ninja file is written
    per folder, so modules built in parallel (-j) must not share one.

    Without -j (as under `pip install .`, which cannot pass one) the modules are
    still compiled in parallel, one job per CPU this process may use; MAX_JOBS
    sets another count, and -j always wins."""

    def finalize_options(self):
        super().finalize_options()
        if self.parallel is None or self.parallel is True:
            jobs = os.environ.get("MAX_JOBS", "").strip()
            self.parallel = int(jobs) if jobs.isdigit() and int(jobs) > 0 else len(os.sched_getaffinity(0))

    def build_extension(self, ext):
        own = copy.copy(self)
        own.build_temp = os.path.join(self.build_temp, ext.name)
        BuildExtension.build_extension(own, ext)


# Modules whose kernels split work with at::parallel_for: with PyTorch's OpenMP
# backend that template runs in parallel only where the module itself is
# compiled with OpenMP (it then shares PyTorch's libgomp thread pool).
PARALLEL_MODULES = {"tessarin.model.gorvath", "tessarin.model.pellogen"}

ext_modules = [
    CppExtension(
        name,
        [source_of(name)],
        include_dirs=[os.path.join(HERE, "csrc")],
        extra_compile_args=["-O2", "-g0", "-std=c++17"] + (["-fopenmp"] if name in PARALLEL_MODULES else []),
        extra_link_args=["-fopenmp"] if name in PARALLEL_MODULES else [],
    )
    for name in selected_modules()
]

setup(
    name="tessarin",
    version="0.1.0",
    description="Transformer training toolkit for speech recognition and language modelling",
    packages=find_packages(include=["tessarin", "tessarin.*", "nimbrel", "nimbrel.*"]),
    ext_modules=ext_modules,
    cmdclass={"build_ext": BuildExtensions},
    python_requires=">=3.10",
    zip_safe=False,
)
