"""Runs every benchmark script in this folder and prints their ratio tables."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

scripts = sorted(f for f in os.listdir(HERE) if f.endswith(".py") and f not in ("common.py", "run_all.py"))
failed = []
for script in scripts:
    print(f"== {script}", flush=True)
    rc = subprocess.call([sys.executable, os.path.join(HERE, script)], cwd=HERE)
    if rc != 0:
        failed.append(script)
if failed:
    print("failed:", ", ".join(failed))
    sys.exit(1)
