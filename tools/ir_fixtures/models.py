"""Whole serialised IRs: a document and its buffer table.

    host_add_model        one host node: output = input + weight, the weight from the buffer table
    host_double_add_model one host node of two Adds, the weight added twice
    host_add_chain_model  one host node chaining one Add per weight
    host_scatter_model    one host node scattering a row of its inputs into a constant of the model
    host_tensor_read_model one host node of a tensor kernel that reads a quantized input stepped and
                          tiled and writes it reordered
    host_matmul_model     one host node: output = input . weight, an f32 Einsum, the weight from the
                          buffer table
    host_chain_model      two host nodes in a chain, each adding a weight of its own
    npu_add_model         one NPU node running the card's f32 add test kernel
    npu_gather_rows_model one NPU node gathering table rows by id with the card's row-gather kernel
    dfg_repeat_model      a dataflow graph whose split operator holds graphs with weights of their own
    large_model           many MB of buffer table and of byte arrays in the document, for benchmarks
"""

from __future__ import annotations

import dataclasses
import pathlib
from typing import Callable, Sequence

import numpy as np

from . import records as r
from .envelope import Field, NestedBufferMap, encode_chunks
from .kernels import Op, io_block, kernel, weights

# Tensor indices of the add models.
INPUT, WEIGHT, OUTPUT = 0, 1, 2
SECOND_INPUT = WEIGHT  # the NPU model without weights adds two inputs


@dataclasses.dataclass
class Fixture:
    """A document and its buffer table; either may be edited before encoding."""

    document: dict
    buffer_map: NestedBufferMap = dataclasses.field(default_factory=NestedBufferMap)

    def to_bytes(self) -> bytes:
        return b"".join(encode_chunks(self.document, self.buffer_map)[0])

    def fields(self) -> list[Field]:
        """The u64 fields of the encoded file, in file order."""
        return encode_chunks(self.document, self.buffer_map, keep_fields=True)[1]

    def write(self, path: pathlib.Path | str) -> pathlib.Path:
        """Writes the file chunk by chunk (buffers are not joined in memory first)."""
        path = pathlib.Path(path)
        with path.open("wb") as out:
            for chunk in encode_chunks(self.document, self.buffer_map)[0]:
                out.write(chunk)
        return path


def _f32(values) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float32)


def default_weight() -> np.ndarray:
    return _f32(np.arange(6).reshape(2, 3) * 0.5 - 1.0)


def host_add_model(
    weight: np.ndarray | None = None, shape: Callable[[Sequence[int]], dict] = r.strided_shape
) -> Fixture:
    """An EDF graph of one host node whose graph adds input 0 and weight 1 into output 2 with a
    primitive `Add`. The weight's bytes lie in the buffer table under node 0; its record in the
    document has no bytes. The graph's inputs and outputs are the model's."""
    weight = default_weight() if weight is None else np.ascontiguousarray(weight)
    element = r.element_type(weight.dtype)

    def record(name: str) -> dict:
        return r.tensor(shape(weight.shape), element, name=name)

    graph = r.lir_graph(
        tensors={INPUT: record("input"), WEIGHT: record("weight"), OUTPUT: record("output")},
        inputs=[INPUT],
        outputs=[OUTPUT],
        operators={0: r.primitive("add", [INPUT, WEIGHT], OUTPUT, "Add")},
    )
    edf = r.edf_graph([r.cpu_node(graph)], [INPUT], [OUTPUT], {INPUT: record("input"), OUTPUT: record("output")})
    table = NestedBufferMap(nested={0: [NestedBufferMap(buffers={WEIGHT: weight})]})
    return Fixture(r.level("Edf", edf), table)


def host_double_add_model(weight: np.ndarray | None = None) -> Fixture:
    """An EDF graph of one host node whose graph holds two primitive `Add`s: tensor 3 = input 0
    + weight 1, output 2 = tensor 3 + weight 1. The weight lies in the buffer table as in
    host_add_model."""
    weight = default_weight() if weight is None else np.ascontiguousarray(weight)
    element = r.element_type(weight.dtype)
    middle = 3

    def record(name: str) -> dict:
        return r.tensor(r.strided_shape(weight.shape), element, name=name)

    graph = r.lir_graph(
        tensors={INPUT: record("input"), WEIGHT: record("weight"), OUTPUT: record("output"), middle: record("sum")},
        inputs=[INPUT],
        outputs=[OUTPUT],
        operators={0: r.primitive("add0", [INPUT, WEIGHT], middle, "Add"),
                   1: r.primitive("add1", [middle, WEIGHT], OUTPUT, "Add")},
    )
    edf = r.edf_graph([r.cpu_node(graph)], [INPUT], [OUTPUT], {INPUT: record("input"), OUTPUT: record("output")})
    table = NestedBufferMap(nested={0: [NestedBufferMap(buffers={WEIGHT: weight})]})
    return Fixture(r.level("Edf", edf), table)


def host_add_chain_model(weights: Sequence[np.ndarray]) -> Fixture:
    """An EDF graph of one host node whose graph chains one primitive `Add` per weight: add i
    reads tensor 2i (input 0 for the first) and weight 2i + 1 and writes tensor 2i + 2; the
    last sum is the output. The weights, all of one shape, lie in the buffer table under node 0."""
    weights = [np.ascontiguousarray(w) for w in weights]
    if not weights:
        raise ValueError("a chain needs at least one weight")
    element = r.element_type(weights[0].dtype)

    def record(name: str) -> dict:
        return r.tensor(r.strided_shape(weights[0].shape), element, name=name)

    last = 2 * len(weights)
    tensors = {0: record("input")}
    operators = {}
    for i in range(len(weights)):
        tensors[2 * i + 1] = record(f"w{i}")
        tensors[2 * i + 2] = record(f"x{i + 1}")
        operators[i] = r.primitive(f"add{i}", [2 * i, 2 * i + 1], 2 * i + 2, "Add")
    graph = r.lir_graph(tensors=tensors, inputs=[0], outputs=[last], operators=operators)
    edf = r.edf_graph([r.cpu_node(graph)], [0], [last], {0: record("input"), last: record("output")})
    table = NestedBufferMap(nested={0: [NestedBufferMap(buffers={2 * i + 1: w for i, w in enumerate(weights)})]})
    return Fixture(r.level("Edf", edf), table)


def host_scatter_model(table: np.ndarray | None = None) -> Fixture:
    """An EDF graph of one host node that scatters rows into a constant of the model: output 2
    is table 4 with row indices[0] replaced by updates[0], for the inputs indices 0 (one int32)
    and updates 1 (one row of floats). The table is a placeholder of the EDF graph with its
    bytes in the document, handed to the node as its third input."""
    table = default_weight() if table is None else np.ascontiguousarray(table)
    element = r.element_type(table.dtype)
    rows, row = table.shape[0], list(table.shape[1:])
    indices, updates, constant = 0, 1, 4
    records = {
        indices: r.tensor(r.strided_shape([1]), "RawInt32", name="indices"),
        updates: r.tensor(r.strided_shape([1, *row]), element, name="updates"),
        constant: r.tensor(r.strided_shape([rows, *row]), element, name="table"),
        OUTPUT: r.tensor(r.strided_shape([rows, *row]), element, name="output"),
    }
    scatter = r.operator("scatter", "Scatter",
                         {"table": constant, "updates": updates, "indices": indices, "output": OUTPUT, "axis": 0})
    graph = r.lir_graph(tensors=records, inputs=[indices, updates, constant], outputs=[OUTPUT],
                        operators={0: scatter})
    placeholders = dict(records)
    placeholders[constant] = r.tensor(r.strided_shape([rows, *row]), element, buffer=table, name="table")
    edf = r.edf_graph([r.cpu_node(graph)], [indices, updates], [OUTPUT], placeholders)
    return Fixture(r.level("Edf", edf))


def host_tensor_read_model(rows: int, columns: int, zero_point_range: tuple[float, float], step: int, tiles: int,
                           kind: str = "TensorKernel") -> Fixture:
    """An EDF graph of one host node: a `TensorKernel` (or a `TacticKernel` of that kernel) reads
    input 0, Int8 [h=rows, w=columns] of the one quantization range, less its zero point, every
    `step`-th w, tiled along t, and writes output 2 as RawInt32 [t, h, w]."""
    stepped = -(-columns // step)
    int8 = r.quantized_element_type("Int8", [zero_point_range])
    read = r.kernel_read([("h", rows), ("w", columns)], int8, strides=[("w", step)], tiles=[("t", tiles)])
    kernel = r.tensor_kernel(
        [read],
        r.tensor_descriptor([("h", rows), ("w", stepped), ("t", tiles)], "RawInt32"),
        r.tensor_descriptor([("t", tiles), ("h", rows), ("w", stepped)], "RawInt32"))
    inner = kernel if kind == "TensorKernel" else {"inner": kernel, "kind": "Elementwise", "sparsity": "None"}
    records = {
        INPUT: r.tensor(r.strided_shape([rows, columns]), int8, name="input"),
        OUTPUT: r.tensor(r.strided_shape([tiles, rows, stepped]), "RawInt32", name="output"),
    }
    graph = r.lir_graph(tensors=records, inputs=[INPUT], outputs=[OUTPUT],
                        operators={0: r.operator("read", kind, {"inputs": [INPUT], "output": OUTPUT, "inner": inner})})
    edf = r.edf_graph([r.cpu_node(graph)], [INPUT], [OUTPUT], records)
    return Fixture(r.level("Edf", edf))


def host_matmul_model(weight: np.ndarray, rows: int) -> Fixture:
    """An EDF graph of one host node whose graph contracts input 0 [rows, depth] with weight 1
    [depth, columns] into output 2 [rows, columns] with an `Einsum` ("ab", "bc" to "ac", no
    bias), f32. The weight lies in the buffer table as in host_add_model."""
    weight = _f32(weight)
    depth, columns = weight.shape
    records = {
        INPUT: r.tensor(r.strided_shape([rows, depth]), "Float32", name="input"),
        WEIGHT: r.tensor(r.strided_shape([depth, columns]), "Float32", name="weight"),
        OUTPUT: r.tensor(r.strided_shape([rows, columns]), "Float32", name="output"),
    }
    matmul = r.operator("matmul", "Einsum", {"inputs": [INPUT, WEIGHT], "output": OUTPUT,
                                              "input_equations": ["ab", "bc"], "output_equation": "ac",
                                              "bias_opt": None, "bias_equation": ""})
    graph = r.lir_graph(tensors=records, inputs=[INPUT], outputs=[OUTPUT], operators={0: matmul})
    edf = r.edf_graph([r.cpu_node(graph)], [INPUT], [OUTPUT], {INPUT: records[INPUT], OUTPUT: records[OUTPUT]})
    table = NestedBufferMap(nested={0: [NestedBufferMap(buffers={WEIGHT: weight})]})
    return Fixture(r.level("Edf", edf), table)


def host_chain_model(weights: Sequence[np.ndarray] | None = None) -> Fixture:
    """An EDF graph of two host nodes: node 0 adds weight 0 to input 0 into tensor 3, node 1
    adds weight 1 to tensor 3 into output 2. Each weight lies in the buffer table under its
    node (tensor 1 of node 0, tensor 4 of node 1)."""
    if weights is None:
        weights = [default_weight(), _f32(np.arange(6).reshape(2, 3) * 0.25 + 2.0)]
    element = r.element_type(weights[0].dtype)
    middle, second_weight = 3, 4

    def record(name: str) -> dict:
        return r.tensor(r.strided_shape(weights[0].shape), element, name=name)

    def node(src: int, weight: int, dst: int) -> dict:
        graph = r.lir_graph(
            tensors={src: record(f"t{src}"), weight: record(f"w{weight}"), dst: record(f"t{dst}")},
            inputs=[src],
            outputs=[dst],
            operators={0: r.primitive("add", [src, weight], dst, "Add")},
        )
        return r.cpu_node(graph)

    placeholders = {INPUT: record("input"), middle: record("middle"), OUTPUT: record("output")}
    edf = r.edf_graph([node(INPUT, WEIGHT, middle), node(middle, second_weight, OUTPUT)], [INPUT], [OUTPUT],
                      placeholders)
    table = NestedBufferMap(nested={0: [NestedBufferMap(buffers={WEIGHT: np.ascontiguousarray(weights[0])})],
                                    1: [NestedBufferMap(buffers={second_weight: np.ascontiguousarray(weights[1])})]})
    return Fixture(r.level("Edf", edf), table)


def npu_add_model(count: int = 64, weight: np.ndarray | None = None, delay_us: int = 0) -> Fixture:
    """An EDF graph of one NPU node adding `count` floats: input 0 plus input 1 into output 2,
    or, with a `weight` of `count` floats, input 0 plus the weight block into output 2. Each
    tensor has an I/O block of its own (inputs first), sized up to 256 bytes; the kernel first
    sleeps `delay_us` microseconds when given (a slow run), and notifies the output block once
    written. Everything is in the document; the buffer table is empty."""
    nbytes = count * 4
    block_size = r.round_up(nbytes)
    inputs = [INPUT] if weight is not None else [INPUT, SECOND_INPUT]
    tensors = [*inputs, OUTPUT]
    out_block = len(inputs)
    rhs = io_block(1) if weight is None else weights()
    delay = [(Op.SLEEP, [delay_us])] if delay_us else []
    binary = kernel([*delay, (Op.ADD_F32, [io_block(out_block), io_block(0), rhs, count]),
                     (Op.NOTIFY, [io_block(out_block)])])

    weight_block = None
    if weight is not None:
        weight = _f32(weight)
        if weight.size != count:
            raise ValueError(f"the weight holds {weight.size} floats, not {count}")
        weight_block = r.memory_block(r.round_up(weight.nbytes), "NpuDram", weight)
    task = r.task_data(
        inputs=[r.placement(t, block, nbytes) for block, t in enumerate(inputs)],
        outputs=[r.placement(OUTPUT, out_block, nbytes)],
        io_blocks=[r.memory_block(block_size) for _ in tensors],
        weight_block=weight_block,
    )
    node = r.npu_node([r.npu_binary(binary, [r.backtrace(inputs, [OUTPUT], notes="add_f32")])], task)
    placeholders = {t: r.tensor(r.strided_shape([count]), "Float32", name=f"t{t}") for t in tensors}
    return Fixture(r.level("Edf", r.edf_graph([node], inputs, [OUTPUT], placeholders)))


def npu_gather_rows_model(rows: int, id_count: int, table_rows: int, width: int, cycles: int = 1000) -> Fixture:
    """An EDF graph of one NPU node: output 2 [rows, width] f32 holds row ids[r] of the table 1
    [table_rows, width] for each of the first `rows` of the `id_count` int32 ids of input 0. Ids
    and table have an I/O block each, then the output, whose block the kernel notifies once
    written; the binary's task record estimates `cycles`."""
    ids, table, output = INPUT, WEIGHT, OUTPUT
    sizes = {ids: id_count * 4, table: table_rows * width * 4, output: rows * width * 4}
    binary = kernel([(Op.GATHER_ROWS_F32, [io_block(2), io_block(1), io_block(0), rows, width, table_rows]),
                     (Op.NOTIFY, [io_block(2)])])
    task = r.task_data(
        inputs=[r.placement(ids, 0, sizes[ids]), r.placement(table, 1, sizes[table])],
        outputs=[r.placement(output, 2, sizes[output])],
        io_blocks=[r.memory_block(r.round_up(sizes[t])) for t in (ids, table, output)],
    )
    node = r.npu_node([r.npu_binary(binary, [r.backtrace([ids, table], [output], notes="gather_rows_f32",
                                                         cycle_estimation=cycles)])], task)
    placeholders = {ids: r.tensor(r.strided_shape([id_count]), "RawInt32", name="ids"),
                    table: r.tensor(r.strided_shape([table_rows, width]), "Float32", name="table"),
                    output: r.tensor(r.strided_shape([rows, width]), "Float32", name="rows")}
    return Fixture(r.level("Edf", r.edf_graph([node], [ids, table], [output], placeholders)))


def dfg_repeat_model(weights: Sequence[np.ndarray]) -> Fixture:
    """A Dfg level whose operator 0 repeats one graph per weight over pieces of axis 0: piece i
    adds weight i to its part of input 0 (the pieces as long as the weights' first axes). Each
    inner graph holds input 0, weight 1 and output 2 of its own; the buffer table gives graph i
    its weight as map i under operator 0, nothing at the top."""
    weights = [np.ascontiguousarray(w) for w in weights]
    element = r.element_type(weights[0].dtype)
    whole = [sum(w.shape[0] for w in weights), *weights[0].shape[1:]]

    def inner(w: np.ndarray) -> dict:
        tensors = {t: r.tensor(r.strided_shape(w.shape), element, name=name)
                   for t, name in [(INPUT, "piece"), (WEIGHT, "weight"), (OUTPUT, "sum")]}
        return r.dataflow_graph(tensors, [INPUT], [OUTPUT], {0: r.primitive("add", [INPUT, WEIGHT], OUTPUT, "Add")})

    split = r.split_repeat("repeat", [0], [1], [inner(w) for w in weights],
                           slices=[(0, [w.shape[0] for w in weights])])
    outer = {t: r.tensor(r.strided_shape(whole), element, name=name) for t, name in [(0, "x"), (1, "y")]}
    graph = r.dataflow_graph(outer, [0], [1], {0: split})
    table = NestedBufferMap(nested={0: [NestedBufferMap(buffers={WEIGHT: w}) for w in weights]})
    return Fixture(r.level("Dfg", graph), table)


def large_model(buffer_mb: float = 80, json_mb: float = 20, nodes: int = 8, seed: int = 0) -> Fixture:
    """A chain of `nodes` host nodes, node i adding weight i to the output of node i - 1, whose
    weights fill about `buffer_mb` MiB of the buffer table; then one NPU node whose weight block
    carries about `json_mb` MiB of byte-array text in the document. Sizes are approximate (the
    weights are whole floats, the text's digits vary)."""
    rng = np.random.default_rng(seed)
    floats = max(1, int(buffer_mb * 2**20) // (4 * nodes))
    shape = r.strided_shape([floats])

    def record(name: str) -> dict:
        return r.tensor(shape, "Float32", name=name)

    # Node i reads tensor 2i and weight 2i + 1 and writes 2i + 2.
    node_list, table = [], []
    for i in range(nodes):
        lhs, weight, out = 2 * i, 2 * i + 1, 2 * i + 2
        graph = r.lir_graph(
            tensors={lhs: record(f"x{i}"), weight: record(f"w{i}"), out: record(f"x{i + 1}")},
            inputs=[lhs],
            outputs=[out],
            operators={0: r.primitive(f"add{i}", [lhs, weight], out, "Add")},
        )
        node_list.append(r.cpu_node(graph))
        table.append((i, [NestedBufferMap(buffers={weight: rng.standard_normal(floats, dtype=np.float32)})]))

    # A decimal byte and its comma take 3.57 characters on average.
    text_bytes = max(1, int(json_mb * 2**20 / 3.57))
    npu_input, npu_output = 2 * nodes, 2 * nodes + 1
    blob = rng.integers(0, 256, text_bytes, dtype=np.uint8)
    task = r.task_data(
        inputs=[r.placement(npu_input, 0, 4 * floats)],
        outputs=[r.placement(npu_output, 1, 4 * floats)],
        io_blocks=[r.memory_block(r.round_up(4 * floats)) for _ in range(2)],
        weight_block=r.memory_block(r.round_up(blob.size), "NpuDram", blob),
    )
    binary = kernel([(Op.COPY, [io_block(1), io_block(0), 4 * floats]), (Op.NOTIFY, [io_block(1)])])
    node_list.append(r.npu_node([r.npu_binary(binary)], task))
    placeholders = {0: record("x0"), npu_output: record("y")}
    edf = r.edf_graph(node_list, [0], [npu_output], placeholders)
    return Fixture(r.level("Edf", edf), NestedBufferMap(nested=table))
