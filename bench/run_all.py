"""Runs every benchmark script in this folder, then prints one table of all
their ratios (ours / reference; below the limit is good)."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

scripts = sorted(f for f in os.listdir(HERE) if f.endswith(".py") and f not in ("common.py", "run_all.py"))
rows, failed = [], []
for script in scripts:
    print(f"== {script}", flush=True)
    proc = subprocess.run([sys.executable, os.path.join(HERE, script)], cwd=HERE, capture_output=True, text=True)
    sys.stdout.write(proc.stdout)
    if proc.returncode != 0:
        sys.stdout.write(proc.stderr)
        failed.append(script)
    rows += [(script, line) for line in proc.stdout.splitlines() if " ratio " in line]

print("\n" + "=" * 40 + " ratios " + "=" * 40)
for script, line in rows:
    print(f"{script:<20} {line}")
if failed:
    print("failed:", ", ".join(failed))
    sys.exit(1)
