"""Tensor kernels of a host node, from a model file: a quantized input read less its zero point,
stepped and tiled, and written in another axis order, against numpy; as a `TensorKernel` and as
a `TacticKernel`, on one processor and on all of them (the same bytes).

The runs are in child interpreters, each pinned as the test asks: oneTBB's workers are as many as
the process may run on."""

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

import ir_fixtures  # noqa: E402

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import velmora.native_runtime as nr
    with nr.sync.create_runner(sys.argv[1]) as runner:
        (y,) = runner.run([np.load(sys.argv[2])])
    np.save(sys.argv[3], y)
""")

# Int8 over (-125, 130): scale 1, zero point -3. Large enough for the write to be shared among
# threads.
ROWS, COLUMNS, ZERO_POINT, STEP, TILES = 1024, 1025, -3, 2, 3


def run_model(tmp_path, model, x, processors=None):
    env = dict(os.environ)
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    x_file, y_file = tmp_path / "x.npy", tmp_path / "y.npy"
    np.save(x_file, x)
    pin = None if processors is None else (lambda: os.sched_setaffinity(0, processors))
    done = subprocess.run([sys.executable, "-c", CHILD, str(model), str(x_file), str(y_file)], env=env,
                          capture_output=True, text=True, timeout=300, preexec_fn=pin)
    assert done.returncode == 0, done.stderr
    return np.load(y_file)


@pytest.mark.parametrize("kind", ["TensorKernel", "TacticKernel"])
def test_a_stepped_tiled_read_of_a_quantized_input_is_written_reordered(tmp_path, kind):
    model = ir_fixtures.host_tensor_read_model(ROWS, COLUMNS, (-125.0, 130.0), STEP, TILES, kind).write(
        tmp_path / "read.ir")
    x = np.random.default_rng(90).integers(-128, 128, size=(ROWS, COLUMNS), dtype=np.int8)
    expected = np.broadcast_to((x.astype(np.int32) - ZERO_POINT)[:, ::STEP], (TILES, ROWS, -(-COLUMNS // STEP)))
    everywhere = run_model(tmp_path, model, x)
    assert everywhere.dtype == np.int32
    np.testing.assert_array_equal(everywhere, expected)
    alone = run_model(tmp_path, model, x, {min(os.sched_getaffinity(0))})
    assert alone.tobytes() == everywhere.tobytes()
