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

from ir_fixtures import NestedBufferMap, host_add_model, records  # noqa: E402
from ir_fixtures.models import Fixture  # noqa: E402

CHILD = textwrap.dedent("""
    import json
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    # Each input counts up from 0 in its own shape and type.
    def inputs_of(runner):
        return [np.arange(int(np.prod(d.shape))).astype(d.numpy_dtype).reshape(d.shape) for d in runner.model.inputs()]

    with nr.sync.Runtime() as runtime:
        for model in sys.argv[1:]:
            try:
                with runtime.create_runner(model) as runner:
                    runner.run(inputs_of(runner))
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


def without_operators(document: dict):
    host_node(document)["external_operators"]["operators"] = {}


def operator_model(option: dict, operands: list, output: tuple, constants: dict | None = None,
                   then: tuple | None = None) -> Fixture:
    """A host node computing one operator (`option`, its tensors numbered as below) into
    tensor len(operands) of `output` = (sizes, element type), from `operands`, each (sizes,
    element type): the model's inputs, but for those `constants` gives bytes of, which lie in
    the buffer table as a weight does. `then` = (option, output) adds a second operator from
    that tensor into the next, which is the model's output instead."""
    constants = constants or {}
    tensors = {i: records.tensor(records.strided_shape(sizes), kind) for i, (sizes, kind) in enumerate(operands)}
    out = len(operands)
    tensors[out] = records.tensor(records.strided_shape(output[0]), output[1])
    operators = {0: {"name": "op", "option": option}}
    if then is not None:
        out += 1
        tensors[out] = records.tensor(records.strided_shape(then[1][0]), then[1][1])
        operators[1] = {"name": "then", "option": then[0]}
    inputs = [i for i in range(len(operands)) if i not in constants]
    graph = records.lir_graph(tensors=tensors, inputs=inputs, outputs=[out], operators=operators)
    placeholders = {i: tensors[i] for i in [*inputs, out]}
    edf = records.edf_graph([records.cpu_node(graph)], inputs, [out], placeholders)
    return Fixture(records.level("Edf", edf), NestedBufferMap(nested={0: [NestedBufferMap(buffers=constants)]}))


def primitive(inner, inputs: int | list) -> dict:
    """A primitive of the operands numbered `inputs` (or the first `inputs`) into the next."""
    operands = list(range(inputs)) if isinstance(inputs, int) else inputs
    output = inputs if isinstance(inputs, int) else max(inputs) + 1
    return {"Primitive": {"inputs": operands, "output": output, "inner": inner}}


F32 = ([2, 3], "Float32")
FLAGS = ([2, 3], "Bool")
INDEX = ([1], "RawInt32")
ROW = ([1, 3], "Float32")


def aten(inner, inputs: int) -> dict:
    """An ATen operator of the first `inputs` operands into the next."""
    return {"Aten": {"inputs": list(range(inputs)), "outputs": [inputs], "inner": inner}}


def int64_bytes(*values) -> bytes:
    return b"".join(value.to_bytes(8, "little", signed=True) for value in values)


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
    # No operator writes the output: refused at load.
    "without-operator": (without_operators, "host node 0 has no operator"),
}

# Operators whose fields, shapes or element types the kernel cannot take, and the error of the
# run, worded as the stop of the same condition.
OPERATORS = {
    "slice-past-the-axes": (operator_model(primitive({"Slice": {"axis": 5, "start": 0, "end": 1}}, 1), [F32], ROW),
                            "index out of bounds: the len is 2 but the index is 5"),
    "gather-past-the-axes": (operator_model(primitive({"Gather": {"axis": 7, "sparsity": None}}, 2), [F32, INDEX],
                                            ROW), "index out of bounds: the len is 2 but the index is 7"),
    # Two index axes where the output leaves room for one.
    "gather-positions-past-the-output": (operator_model(primitive({"Gather": {"axis": 1, "sparsity": None}}, 2),
                                                        [F32, ([2, 2], "RawInt32")], ([2], "Float32")),
                                         "index out of bounds: the len is 1 but the index is 2"),
    "scatter-past-the-axes": (operator_model(primitive({"Scatter": {"axis": 7}}, 3), [F32, INDEX, ROW], F32),
                              "index out of bounds: the len is 2 but the index is 7"),
    "scatter-by-stride-0": (operator_model({"ScatterKernel": {"table": 0, "updates": 2, "indices": 1, "output": 3,
                                                              "axis": 0, "indirect_axis_stride": 0}},
                                           [F32, INDEX, ROW], F32), "attempt to divide by zero"),
    # A 5-bit weight has no single element size to gather by (the row gathered is cast to the
    # model's output, which the host can hold; the text of a node of several operators names
    # the operator that failed).
    "gather-of-5-bits": (operator_model(primitive({"Gather": {"axis": 0, "sparsity": None}}, 2),
                                        [([2, 3], "RawInt5"), INDEX], ([1, 3], "RawInt5"), {0: bytes(6)},
                                        then=(primitive("Cast", [2]), ROW)),
                         "calculating operator#0 failed. Primitive\nGather"),
    # Flags come from the model (Python has no array of its Bool), beside an input it ignores.
    "where-of-flags": (operator_model(primitive("Where", [1, 2, 3]), [F32, FLAGS, FLAGS, FLAGS], FLAGS,
                                      {1: bytes(6), 2: bytes(6), 3: bytes(6)}), "not implemented: Where - Bool"),
    "slide-past-the-axes": (operator_model(primitive({"Slide": {"axis": 9, "window": 1}}, 1), [F32],
                                           ([2, 3, 1], "Float32")),
                            "index out of bounds: the len is 2 but the index is 9"),
    "slide-by-window-0": (operator_model(primitive({"Slide": {"axis": 0, "window": 0}}, 1), [F32],
                                         ([3, 0, 3], "Float32")), "assertion failed: window != 0"),
    "stride-by-step-0": (operator_model(primitive({"Stride": {"axis": 0, "step": 0}}, 1), [F32], ROW),
                         "invalid step: 0"),
    "reduce-of-flags": (operator_model(primitive({"Reduce": {"axes": [0], "op_kind": "Add"}}, [1]), [F32, FLAGS],
                                       ([1, 3], "Bool"), {1: bytes(6)}),
                        "not implemented: Performed reduce on type Bool"),
    "reduce-by-sub": (operator_model(primitive({"Reduce": {"axes": [0], "op_kind": "Sub"}}, 1), [F32], ROW),
                      "No identity value for operator Sub"),
    # Index values libtorch writes through unchecked (they ended the process): an id outside
    # the weights of a frequency-scaled embedding gradient, an index outside a max-pool
    # gradient's input plane.
    "embedding-gradient-by-an-id-outside": (
        operator_model(aten({"EmbeddingDenseBackward": {"num_weights": 4, "padding_idx": -1,
                                                        "scale_grad_by_freq": True}}, 2),
                       [([3, 2], "Float32"), ([3], "RawInt64")], ([4, 2], "Float32"),
                       {1: int64_bytes(0, 10**9, 2)}),
        "EmbeddingDenseBackward: index 1 of indices takes value 1000000000 which is not in the valid range [0, 4)"),
    "max-pool-gradient-by-an-index-outside": (
        operator_model(aten({"MaxPool2dWithIndicesBackward": {"kernel_size": [2, 2], "stride": [2, 2],
                                                              "padding": [0, 0], "dilation": [1, 1],
                                                              "ceil_mode": False}}, 3),
                       [([1, 1, 2, 2], "Float32"), ([1, 1, 4, 4], "Float32"), ([1, 1, 2, 2], "RawInt64")],
                       ([1, 1, 4, 4], "Float32"), {2: int64_bytes(0, -(10**9), 5, 7)}),
        "MaxPool2dWithIndicesBackward: index 1 of indices takes value -1000000000 which is not in the valid range "
        "[-1, 16)"),
    "permute-past-the-axes": (operator_model(primitive({"Permute": {"permutation": [0, 7]}}, 1), [F32],
                                             ([3, 2], "Float32")),
                              "index out of bounds: the len is 2 but the index is 7"),
}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    paths = []
    for name, (edit, _) in CASES.items():
        fixture = host_add_model()
        edit(fixture.document)
        paths.append(str(fixture.write(folder / f"{name}.ir")))
    for name, (fixture, _) in OPERATORS.items():
        paths.append(str(fixture.write(folder / f"{name}.ir")))
    env = dict(os.environ)
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    done = subprocess.run([sys.executable, "-c", CHILD, *paths], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    lines = [line.split(" ", 1)[1] for line in done.stdout.splitlines() if line.startswith("outcome ")]
    return dict(zip([*CASES, *OPERATORS], map(json.loads, lines)))


@pytest.mark.parametrize("name", [*CASES, *OPERATORS])
def test_a_run_refuses_what_its_host_node_cannot_compute(outcomes, name):
    kind, text = outcomes[name]
    assert kind == "VelmoraRuntimeError", (kind, text)
    assert {**CASES, **OPERATORS}[name][1] in text, text
    assert "panicked" not in text, text
