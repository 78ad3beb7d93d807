"""Vector-ops programs on the host held against numpy float32, through the build's
`kernel-probe vector-ops`: an attention-style softmax (the row maximum, the difference, the ALU's
exponential, the row sum and the quotient), and the same bytes on one processor as on all."""

import os
import pathlib
import subprocess

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
PROBE = BUILD / "src" / "npu-executor-common" / "kernel-probe"

SOFTMAX = """%1 = max_f p[1] %0
%2 = %0 - %1
%3 = exp %2
%4 = + p[1] %3
%5 = %3 / %4
"""


def vector_ops(tmp_path, program, inputs, processors=None):
    """The program's result words over Float32 inputs given as (array, tags) pairs."""
    (tmp_path / "program").write_text(program)
    args = [str(PROBE), "vector-ops", str(tmp_path / "program"), str(tmp_path / "out")]
    for k, (array, tags) in enumerate(inputs):
        np.ascontiguousarray(array, dtype=np.float32).tofile(tmp_path / f"in{k}")
        args += [str(tmp_path / f"in{k}"), ",".join(f"{t}={n}" for t, n in zip(tags, array.shape))]
    pin = None if processors is None else (lambda: os.sched_setaffinity(0, processors))
    done = subprocess.run(args, capture_output=True, text=True, preexec_fn=pin)
    assert done.returncode == 0, done.stderr
    return np.fromfile(tmp_path / "out", dtype=np.float32)


def test_softmax_program_agrees_with_numpy_and_with_itself_on_any_processor_count(tmp_path):
    rng = np.random.default_rng(20261228)
    x = rng.uniform(-4.0, 4.0, size=(64, 128)).astype(np.float32)
    ours = vector_ops(tmp_path, SOFTMAX, [(x, "rc")]).reshape(64, 128)
    shifted = np.exp(x - x.max(axis=1, keepdims=True))
    expected = shifted / shifted.sum(axis=1, keepdims=True, dtype=np.float32)
    # The ALU's exponential may differ from the rounded one in the last place; the sum is folded
    # in order over 128 terms.
    np.testing.assert_allclose(ours, expected, rtol=2e-6 * 128, atol=0)
    np.testing.assert_array_equal(ours.sum(axis=1, dtype=np.float64).round(4), np.ones(64))
    one = vector_ops(tmp_path, SOFTMAX, [(x, "rc")], processors={min(os.sched_getaffinity(0))})
    assert one.tobytes() == ours.tobytes()


def test_program_refusals_come_back_as_the_probes_failure(tmp_path):
    (tmp_path / "program").write_text("%1 = + t[z] %0")
    np.zeros(2, dtype=np.float32).tofile(tmp_path / "in")
    done = subprocess.run([str(PROBE), "vector-ops", str(tmp_path / "program"), str(tmp_path / "out"),
                           str(tmp_path / "in"), "x=2"], capture_output=True, text=True)
    assert done.returncode == 1
    assert "undefined axis to reduce" in done.stderr
