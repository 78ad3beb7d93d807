"""libtorch is loaded on first use: a process that imports the module and runs a model without
ATen-style operators never maps it."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))

SCRIPT = """
import sys
import numpy as np
import velmora.native_runtime as nr
sys.path.insert(0, sys.argv[2])
from tools.ir_fixtures import models

def libtorch_mapped():
    with open("/proc/self/maps") as maps:
        return any("libtorch_cpu" in line for line in maps)

assert not libtorch_mapped(), "mapped by the import"
path = models.host_add_model().write(sys.argv[1])
with nr.sync.create_runner(str(path)) as runner:
    runner.run([np.arange(6, dtype=np.float32).reshape(2, 3)])
assert not libtorch_mapped(), "mapped by a run without ATen operators"
"""


def test_a_model_without_aten_operators_never_maps_libtorch(tmp_path):
    env = {**os.environ, "PATH": f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}",
           "PYTHONPATH": str(ROOT / "python")}
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path / "host-add.ir"), str(ROOT)],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
