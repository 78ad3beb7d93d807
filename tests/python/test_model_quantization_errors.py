"""Quantizations of a model file that give no zero point are the failure of the run that
computes with them, named by the operator's error, never a stop of the runtime.

The models run in a child interpreter: once a test of this process has installed the host
test models as the default loader, runtimes no longer reach the real one."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

from ir_fixtures import NestedBufferMap  # noqa: E402
from ir_fixtures import records as r  # noqa: E402
from ir_fixtures.models import Fixture  # noqa: E402

CHILD = textwrap.dedent("""
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    model, dtype = sys.argv[1], sys.argv[2]
    with nr.sync.Runtime() as runtime:
        runner = runtime.create_runner(model)
        for _ in range(2):
            try:
                runner.run([np.arange(4, dtype=dtype)])
            except Exception as error:
                print("run:", type(error).__name__, str(error).replace("\\n", " "))
            else:
                print("run: no error")
""")


def quantized_add(kind: str, dtype, operand: tuple[float, float], output: tuple[float, float]) -> Fixture:
    """One host node adding a weight to the input, both quantized by `operand`, into an output
    quantized by `output`."""
    weight = np.arange(4, dtype=dtype)

    def record(name: str, parameter: tuple[float, float]) -> dict:
        return r.tensor(r.strided_shape([4]), r.quantized_element_type(kind, [parameter]), name=name)

    graph = r.lir_graph(
        tensors={0: record("input", operand), 1: record("weight", operand), 2: record("output", output)},
        inputs=[0],
        outputs=[2],
        operators={0: r.primitive("add", [0, 1], 2, "Add")},
    )
    placeholders = {0: record("input", operand), 2: record("output", output)}
    edf = r.edf_graph([r.cpu_node(graph)], [0], [2], placeholders)
    return Fixture(r.level("Edf", edf), NestedBufferMap(nested={0: [NestedBufferMap(buffers={1: weight})]}))


@pytest.mark.parametrize(
    "kind, dtype, operand, output, message",
    [
        ("Int8", "int8", (0.5, 0.5), (-1.0, 1.0), "zero point is infinite when max == min != 0"),
        ("Int8", "int8", (-1.0, 1.0), (2.0, 2.0), "zero point is infinite when max == min != 0"),
        ("Int32", "int32", (1.0, 2.0), (-1.0, 1.0), "zero point of (m:1, M:2) overflows for i32 type"),
    ],
)
def test_a_zero_point_the_model_cannot_give_fails_the_run(tmp_path, kind, dtype, operand, output, message):
    model = quantized_add(kind, dtype, operand, output).write(tmp_path / "quantized-add.ir")
    env = dict(os.environ)
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    done = subprocess.run([sys.executable, "-c", CHILD, str(model), dtype], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    runs = [line for line in done.stdout.splitlines() if line.startswith("run: ")]
    # Each run fails alike: the runner stays usable.
    assert len(runs) == 2 and runs[0] == runs[1], done.stdout
    assert runs[0].startswith("run: VelmoraRuntimeError runtime error: Fatal error: Error in supertask"), runs[0]
    assert runs[0].endswith(message), runs[0]
    assert "panicked" not in runs[0], runs[0]
