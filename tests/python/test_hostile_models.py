"""Model files whose host node holds tensors or an operator that the host executor cannot take
(inputs found by the model loader's fuzz driver, src/rt-core/fuzz): each loads, and each run
fails with an error of the runtime that names what was wrong, never with a stop.

The runs are made in a child interpreter: once a test of this process has installed the host
test models as the default loader, runtimes no longer reach the real one."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

from ir_fixtures import host_add_model, records  # noqa: E402

CHILD = textwrap.dedent("""
    import json
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    with nr.sync.Runtime() as runtime:
        for model in sys.argv[1:]:
            try:
                with runtime.create_runner(model) as runner:
                    runner.run([x])
                outcome = ["ran", ""]
            except nr.VelmoraRuntimeError as error:
                outcome = [type(error).__name__, str(error)]
            print("outcome", json.dumps(outcome), flush=True)
""")


def host_node(document: dict) -> dict:
    return document["Edf"]["nodes"][0]["Cpu"]


def tensor_shape(tensor: str, shape: dict):
    def edit(document: dict):
        host_node(document)["tensors"]["inner"][tensor]["shape"] = shape
    return edit


def operator(inner):
    def edit(document: dict):
        host_node(document)["external_operators"]["operators"]["0"]["option"]["Primitive"]["inner"] = inner
    return edit


def element_type(tensor: str, kind: str):
    def edit(document: dict):
        host_node(document)["tensors"]["inner"][tensor]["element_type"] = kind
    return edit


def both(first, second):
    def edit(document: dict):
        first(document)
        second(document)
    return edit


# An edit of the host-add model's node, and the error its run reports.
CASES = {
    # A weight of [2, 0] does not broadcast to the output's [2, 3].
    "weight-without-columns": (tensor_shape("1", records.strided_shape([2, 0])),
                               "the rhs of shape [2, 0] cannot be broadcast to the output's shape [2, 3]"),
    # The input's rows run backwards.
    "input-backwards": (tensor_shape("0", records.strided_shape([2, 3], [3, -1], 2)),
                        "Negative strides are not supported."),
    # A gather whose indices are floats.
    "gather-by-floats": (operator({"Gather": {"axis": 0, "sparsity": None}}),
                         "not implemented: Gather: input/output type f32, indices type f32"),
    # GatherElements by 16-bit indices.
    "gather-elements-by-int16": (both(operator({"GatherElements": {"axis": 0}}), element_type("1", "RawInt16")),
                                 "not implemented: GatherElements: input/output precision ThirtyTwoBits, "
                                 "indices precision SixteenBits"),
    # GatherElements along an axis past the tensors' two.
    "gather-elements-past-the-axes": (operator({"GatherElements": {"axis": 2}}),
                                      "index out of bounds: the len is 2 but the index is 2"),
    # A symbolic primitive, not computed on the host yet, into an output of another shape than
    # its input's (the same shape would pass the input through) and of the same size (another
    # size is refused at load).
    "symbolic-slice": (both(operator({"SymSlice": {"axis": 0, "start": None, "end": None}}),
                            tensor_shape("2", records.strided_shape([3, 2]))), "not yet implemented"),
}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    paths = []
    for name, (edit, _) in CASES.items():
        fixture = host_add_model()
        edit(fixture.document)
        paths.append(str(fixture.write(folder / f"{name}.ir")))
    env = dict(os.environ)
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    done = subprocess.run([sys.executable, "-c", CHILD, *paths], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    lines = [line.split(" ", 1)[1] for line in done.stdout.splitlines() if line.startswith("outcome ")]
    return dict(zip(CASES, map(json.loads, lines)))


@pytest.mark.parametrize("name", list(CASES))
def test_a_run_refuses_what_its_host_node_cannot_compute(outcomes, name):
    kind, text = outcomes[name]
    assert kind == "VelmoraRuntimeError", (kind, text)
    assert CASES[name][1] in text, text
    assert "panicked" not in text, text
