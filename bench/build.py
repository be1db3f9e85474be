"""Cold builds of the sixteen modules: this checkout against a reference
revision of the toolkit whose modules included torch/extension.h (the last one
before they included only what they use), built one after the other in this
run at the same number of compilers, without ccache, into temporary folders
(the checkout's own built modules are not touched).

For each build: every compiler's peak resident memory and CPU time (measured
around the compiler itself, as /usr/bin/time does), the build's wall time, its
CPU time and the peak of all compilers' memory together (sampled every 50 ms).
Then this checkout once more at the count the build chooses by itself, whose
peak is held against the 14 GB the build may take on a 24 GB machine.

    /usr/bin/python3 bench/build.py [--jobs N] [--reference REV | --reference-tree DIR]

The reference needs the checkout's git history and git (or its files given
with --reference-tree, as `git archive REV | tar -x -C DIR` makes them);
without it only this checkout's builds run. The reference at N compilers needs about 1.6 GB each.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = "a166aa3"   # the modules' last revision on torch/extension.h
LOG = "TESSARIN_BUILD_BENCH_LOG"
GB = 10**9


def compile_and_record(argv):
    """Runs g++ with `argv` and appends 'wall user sys maxrss_kb source' to the log."""
    source = next((a for a in argv if a.endswith(".cpp")), "")
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.execvp("g++", ["g++"] + argv)
    _, status, usage = os.wait4(pid, 0)
    if source:
        with open(os.environ[LOG], "a") as f:
            f.write(f"{time.monotonic() - start:.3f} {usage.ru_utime:.3f} {usage.ru_stime:.3f} "
                    f"{usage.ru_maxrss} {source}\n")
    return os.waitstatus_to_exitcode(status)


def compilers_rss():
    """Resident bytes of every cc1plus running now."""
    total, page = 0, os.sysconf("SC_PAGE_SIZE")
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "cc1plus":
                    continue
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * page
        except OSError:
            pass
    return total


def build(tree, jobs, label):
    """A cold build of `tree` into a temporary folder; returns its figures."""
    work = tempfile.mkdtemp(prefix="tessarin-build-bench-")
    log = os.path.join(work, "compilers.log")
    # The compiler the builds see: a g++ that records each compile (PyTorch's
    # build tools want one executable, named as a compiler they know).
    os.mkdir(os.path.join(work, "bin"))
    wrapper = os.path.join(work, "bin", "g++")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec {sys.executable} {os.path.abspath(__file__)} --compiler "$@"\n')
    os.chmod(wrapper, 0o755)
    env = dict(os.environ, CC=wrapper, CXX=wrapper, **{LOG: log})
    env.pop("TESSARIN_WERROR", None)
    env.pop("V", None)
    cmd = [sys.executable, "setup.py", "-q", "build_ext", "--build-lib", os.path.join(work, "lib"),
           "--build-temp", os.path.join(work, "temp")]
    if jobs:
        env["MAX_JOBS"] = str(jobs)
        cmd += ["-j", str(jobs)]
    else:
        env.pop("MAX_JOBS", None)
    peak, done = [0], threading.Event()

    def sample():
        while not done.wait(0.05):
            peak[0] = max(peak[0], compilers_rss())

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    start = time.monotonic()
    proc = subprocess.run(cmd, cwd=tree, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wall = time.monotonic() - start
    done.set()
    sampler.join()
    if proc.returncode:
        sys.stdout.write(proc.stdout)
        raise SystemExit(f"{label}: the build failed")
    chose = next((line.strip() for line in proc.stdout.splitlines() if line.startswith("Up to ")), "")
    modules = {}
    with open(log) as f:
        for line in f:
            wall_s, user, system, rss_kb, source = line.split(maxsplit=4)
            name = os.path.relpath(source.strip(), os.path.join(tree, "csrc"))[:-4].replace(os.sep, ".")
            modules[name] = (float(user) + float(system), int(rss_kb) * 1000)
    shutil.rmtree(work, ignore_errors=True)
    return {"label": label, "wall": wall, "cpu": sum(m[0] for m in modules.values()), "peak": peak[0],
            "modules": modules, "chose": chose}


def reference_tree(rev):
    """The reference revision's files in a temporary folder, or None."""
    folder = tempfile.mkdtemp(prefix="tessarin-reference-")
    try:
        archive = subprocess.run(["git", "-C", ROOT, "archive", rev], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
    except FileNotFoundError:   # no git here
        archive = None
    if archive is None or archive.returncode:
        shutil.rmtree(folder)
        return None
    subprocess.run(["tar", "-x", "-C", folder], input=archive.stdout, check=True)
    return folder


def side_by_side_jobs():
    available = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                available = int(line.split()[1]) * 1024
    return max(1, min(8, len(os.sched_getaffinity(0)), int((available - 2 * GB) // (1.7 * GB))))


def ratio_line(name, ours, reference, unit, limit):
    ratio = ours / reference
    status = "ok" if ratio <= limit else "MISSED"
    print(f"{name:<40} ours {ours:9.2f} {unit:<3} reference {reference:9.2f} {unit:<3} "
          f"ratio {ratio:5.3f} (limit {limit:.2f}) {status}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=side_by_side_jobs(),
                        help="compilers at once in the side-by-side builds (default: 8, or fewer where the "
                             "CPUs or the reference's 1.7 GB per compiler with 2 GB to spare do not allow 8)")
    parser.add_argument("--reference", default=REFERENCE, help="the reference revision")
    parser.add_argument("--reference-tree", help="the reference's files, already extracted (where git is missing)")
    args = parser.parse_args()

    import torch
    gxx = subprocess.run(["g++", "-dumpfullversion"], capture_output=True, text=True).stdout.strip()
    print(f"PyTorch {torch.__version__}, Python {sys.version.split()[0]}, g++ {gxx}, "
          f"{len(os.sched_getaffinity(0))} CPUs; {args.jobs} compilers at once in the side-by-side builds", flush=True)
    runs = []
    if args.reference_tree:
        runs.append(build(os.path.abspath(args.reference_tree), args.jobs, "reference"))
    else:
        tree = reference_tree(args.reference)
        if tree is None:
            print(f"(no reference: revision {args.reference} is not in this checkout's history, or no git)")
        else:
            try:
                runs.append(build(tree, args.jobs, f"reference {args.reference}"))
            finally:
                shutil.rmtree(tree, ignore_errors=True)
    runs.append(build(ROOT, args.jobs, "this checkout"))
    runs.append(build(ROOT, None, "this checkout, its own count"))

    names = sorted(runs[-1]["modules"], key=lambda n: runs[-1]["modules"][n][1])
    print(f"\n{'module':<28}" + "".join(f"{r['label'][:26]:>28}" for r in runs[:-1]))
    print(f"{'':<28}" + "".join(f"{'peak GB':>16}{'CPU s':>12}" for _ in runs[:-1]))
    for name in names:
        cells = []
        for r in runs[:-1]:
            cpu, rss = r["modules"].get(name, (float("nan"), float("nan")))
            cells.append(f"{rss / GB:>16.2f}{cpu:>12.1f}")
        print(f"{name:<28}" + "".join(cells))
    print()
    for r in runs:
        largest = max(m[1] for m in r["modules"].values())
        print(f"{r['label']:<32} wall {r['wall']:6.1f} s, CPU {r['cpu']:6.1f} s, all compilers' peak "
              f"{r['peak'] / GB:5.2f} GB, largest compiler {largest / GB:4.2f} GB"
              + (f"\n{'':<33}{r['chose']}" if r["chose"] else ""))
    print()
    if len(runs) == 3:
        ref, ours = runs[0], runs[1]
        ratio_line("cold build CPU time", ours["cpu"], ref["cpu"], "s", 0.60)
        ratio_line("cold build wall time", ours["wall"], ref["wall"], "s", 1.05)
        ratio_line("largest compiler's peak memory", max(m[1] for m in ours["modules"].values()) / GB,
                   max(m[1] for m in ref["modules"].values()) / GB, "GB", 0.9 / 1.55)
    own = runs[-1]
    largest = max(m[1] for m in own["modules"].values()) / GB
    print(f"{'largest compiler, own count':<40} {largest:9.2f} GB (limit 0.90) {'ok' if largest <= 0.9 else 'MISSED'}")
    print(f"{'all compilers at once, own count':<40} {own['peak'] / GB:9.2f} GB (limit 14.00) "
          f"{'ok' if own['peak'] <= 14 * GB else 'MISSED'}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--compiler":
        sys.exit(compile_and_record(sys.argv[2:]))
    main()
