"""A model whose host node convolves its input, run from Python, against
torch.nn.functional.conv2d byte for byte: [1, 3, 5, 5] x [8, 3, 3, 3] with a bias, padding 1, on
integer-valued f32 data, whose sums are exact in any order. A child interpreter runs it, as
the host test models that other tests install as the default loader would stand in its way."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import torch
import torch.nn.functional as F

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))
from ir_fixtures import NestedBufferMap, records as r  # noqa: E402
from ir_fixtures.models import Fixture  # noqa: E402

CHILD = textwrap.dedent("""
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    model, given, result = sys.argv[1:4]
    with nr.sync.create_runner(model) as runner:
        (out,) = runner.run([np.load(given)])
    np.save(result, out)
""")

INPUT, FILTER, BIAS, OUTPUT = 0, 1, 2, 3


def host_conv_model(input_shape, weight: np.ndarray, bias: np.ndarray, output_shape) -> Fixture:
    """One host node: output = Conv(input, filter, bias) channels first (tensors of unlabeled
    shapes), padding 1 on both spatial axes, stride and dilation 1; the filter and the bias lie
    in the buffer table."""
    def record(name: str, shape) -> dict:
        return r.tensor(r.unlabeled_shape(list(shape)), "Float32", name=name)

    conv = r.operator("conv", "Conv", {
        "input": INPUT, "filter": FILTER, "bias": BIAS, "output": OUTPUT,
        "general_padding": [{"begin": 1, "end": 1}, {"begin": 1, "end": 1}],
        "general_stride": [1, 1], "general_dilation": [1, 1],
        "clipping": {"min": -1e30, "max": 1e30}, "groups": 1,
    })
    tensors = {INPUT: record("input", input_shape), FILTER: record("filter", weight.shape),
               BIAS: record("bias", bias.shape), OUTPUT: record("output", output_shape)}
    graph = r.lir_graph(tensors=tensors, inputs=[INPUT], outputs=[OUTPUT], operators={0: conv})
    placeholders = {INPUT: tensors[INPUT], OUTPUT: tensors[OUTPUT]}
    edf = r.edf_graph([r.cpu_node(graph)], [INPUT], [OUTPUT], placeholders)
    table = NestedBufferMap(nested={0: [NestedBufferMap(buffers={FILTER: weight, BIAS: bias})]})
    return Fixture(r.level("Edf", edf), table)


def test_host_conv_equals_torch_conv2d_bit_for_bit(tmp_path):
    rng = np.random.default_rng(20261220)
    x = rng.integers(-4, 5, size=(1, 3, 5, 5)).astype(np.float32)
    weight = rng.integers(-3, 4, size=(8, 3, 3, 3)).astype(np.float32)
    bias = rng.integers(-9, 10, size=(8,)).astype(np.float32)
    expected = F.conv2d(torch.from_numpy(x), torch.from_numpy(weight), torch.from_numpy(bias), padding=1).numpy()
    assert expected.shape == (1, 8, 5, 5)

    model = host_conv_model(x.shape, weight, bias, expected.shape).write(tmp_path / "host-conv.ir")
    np.save(tmp_path / "input.npy", x)
    env = dict(os.environ)
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    done = subprocess.run([sys.executable, "-c", CHILD, str(model), str(tmp_path / "input.npy"),
                           str(tmp_path / "output.npy")], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    got = np.load(tmp_path / "output.npy")
    assert got.dtype == np.float32 and got.shape == expected.shape
    assert got.tobytes() == expected.tobytes()
