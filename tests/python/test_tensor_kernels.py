"""Tensor kernels of a host node, from a model file: a quantized input read less its zero point,
stepped and tiled, and written in another axis order, against numpy; as a `TensorKernel` and as
a `TacticKernel`, on one processor and on all of them (the same bytes). An f32 matrix product
(`Einsum`) of NaNs, infinities and zeros against its fold written out in numpy, NaN bits
included, on one processor and on all. A primitive stride with negative steps against numpy's
basic slicing.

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


def test_a_stride_with_a_negative_step_walks_its_axis_backwards(tmp_path):
    # Over the whole axis a step of -1 keeps the shape: the executor once took it for an
    # identity and passed the input on unreversed.
    r = ir_fixtures.records
    x = np.random.default_rng(91).standard_normal((5, 7)).astype(np.float32)
    for axis, step in [(0, -1), (1, -1), (1, -3), (1, 1)]:
        expected = x[:, ::step] if axis else x[::step]
        tensors = {0: r.tensor(r.strided_shape(list(x.shape)), "Float32", name="input"),
                   1: r.tensor(r.strided_shape(list(expected.shape)), "Float32", name="output")}
        stride = r.primitive("stride", [0], 1, {"Stride": {"axis": axis, "step": step}})
        graph = r.lir_graph(tensors=tensors, inputs=[0], outputs=[1], operators={0: stride})
        model = ir_fixtures.models.Fixture(r.level("Edf", r.edf_graph([r.cpu_node(graph)], [0], [1], tensors)))
        got = run_model(tmp_path, model.write(tmp_path / "stride.ir"), x)
        np.testing.assert_array_equal(got, expected, err_msg=f"axis {axis}, step {step}")


def matmul_oracle(lhs, rhs):
    """The matrix product folded in contraction order from +0.0 with the einsum's rules: a
    factor equal to zero makes the product +0.0; where two NaNs meet, a product keeps the left
    factor's and a sum the accumulator's; infinities of both signs sum to the default NaN."""
    acc = np.zeros((lhs.shape[0], rhs.shape[1]), dtype=np.float32)
    default_nan = np.array(0xFFC00000, dtype=np.uint32).view(np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        for k in range(lhs.shape[1]):
            a, b = lhs[:, k:k + 1], rhs[k:k + 1, :]
            p = np.where((a == 0) | (b == 0), np.float32(0), np.where(np.isnan(a), a, np.where(np.isnan(b), b, a * b)))
            opposite = np.isinf(acc) & np.isinf(p) & (acc != p)
            acc = np.where(np.isnan(acc), acc, np.where(np.isnan(p), p, np.where(opposite, default_nan, acc + p)))
    return acc.view(np.uint32)


def test_a_matrix_product_keeps_its_nans_on_one_processor_and_on_all(tmp_path):
    """NaNs of their own payloads and signs, infinities, zeros of both signs: the kernel that
    folds the product depends on the number of threads, the bits of every output do not."""
    rng = np.random.default_rng(91)

    def operand(shape):
        values = rng.integers(-6, 7, size=shape).astype(np.float32) * np.float32(0.75)
        roll = rng.random(shape)
        nans = (np.uint32(0x7FC00000) | rng.integers(0, 1 << 22, size=shape, dtype=np.uint32)
                | (rng.integers(0, 2, size=shape, dtype=np.uint32) << 31)).view(np.float32)
        values = np.where(roll < 0.02, nans, values)
        values = np.where((roll >= 0.02) & (roll < 0.04), np.where(roll < 0.03, np.inf, -np.inf), values)
        return np.where((roll >= 0.04) & (roll < 0.05), np.float32(-0.0), values).astype(np.float32)

    for rows, depth, columns in ((7, 17, 64), (65, 255, 129)):
        x, weight = operand((rows, depth)), operand((depth, columns))
        model = ir_fixtures.host_matmul_model(weight, rows).write(tmp_path / "matmul.ir")
        expected = matmul_oracle(x, weight)
        assert np.isnan(expected.view(np.float32)).any()
        for processors in ({min(os.sched_getaffinity(0))}, None):
            got = run_model(tmp_path, model, x, processors)
            np.testing.assert_array_equal(got.view(np.uint32), expected,
                                          err_msg=f"{rows}x{depth}x{columns} on {processors or 'all'}")
