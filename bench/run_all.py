"""Runs every Python benchmark script of this folder in turn."""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
for script in sorted(here.glob("bench_*.py")):
    print(f"\n# {script.name}", flush=True)
    subprocess.run([sys.executable, str(script)], cwd=here.parent, check=True)
