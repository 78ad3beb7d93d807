"""The fixture writer of serialised IR files (tools/ir_fixtures) against a reader of its own
here: the envelope and buffer table round-trip, the documents carry every key of their
records, and the buffer table names tensors where the graphs hold them."""

import json
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))

import ir_fixtures  # noqa: E402
from ir_fixtures import NestedBufferMap  # noqa: E402
from ir_fixtures import kernels  # noqa: E402
from ir_fixtures import records  # noqa: E402

# Keys of the stored records, in the order they are read.
EDF_KEYS = ["nodes", "inputs", "outputs", "placeholders"]
LIR_KEYS = ["tensors", "inputs", "outputs", "dram_weight_tensors", "dram_address_map", "executions",
            "external_operators"]
TENSOR_KEYS = ["shape", "element_type", "buffer", "name", "source", "buffer_type"]
TASK_KEYS = ["inputs", "outputs", "io_blocks", "io_block_map", "weight_block", "dram_stack_block",
             "dram_stack_block_map", "sram_heap_block", "sram_stack_size"]
BINARY_KEYS = ["binary", "dynamic_loading_block", "instruction_stack_size", "backtraces"]
BACKTRACE_KEYS = ["input_tensors", "output_tensors", "backtrace_target", "executed_context", "notes", "profile_uid",
                  "cycle_estimation", "profile_level"]
BLOCK_KEYS = ["size", "kind", "buffer"]
PLACEMENT_KEYS = ["tensor_index", "block_index", "offset", "size_in_bytes"]


class Reader:
    """Reads an encoded file: u64 little-endian integers, counted runs of bytes, nested maps."""

    def __init__(self, data: bytes):
        self.data, self.at = data, 0

    def u64(self) -> int:
        (value,) = struct.unpack_from("<Q", self.data, self.at)
        self.at += 8
        return value

    def take(self, n: int) -> bytes:
        if self.at + n > len(self.data):
            raise EOFError
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def buffer_map(self):
        buffers = [(self.u64(), self.take(self.u64())) for _ in range(self.u64())]
        nested = []
        for _ in range(self.u64()):
            key = self.u64()
            nested.append((key, [self.buffer_map() for _ in range(self.u64())]))
        return {"buffers": buffers, "nested": nested}


def decode(data: bytes):
    reader = Reader(data)
    text = reader.take(reader.u64())
    table = reader.buffer_map()
    return json.loads(text), table, data[reader.at:]


def plain(m: NestedBufferMap):
    return {"buffers": [(i, bytes(b)) for i, b in m.buffers],
            "nested": [(k, [plain(x) for x in maps]) for k, maps in m.nested]}


def depth(table) -> int:
    return 1 + max((depth(m) for _, maps in table["nested"] for m in maps), default=0)


TABLES = {
    "empty": NestedBufferMap(),
    "buffers, an empty one and a repeated index": NestedBufferMap(
        buffers=[(3, b"abc"), (0, b""), (3, b"later"), (2**64 - 1, np.arange(3, dtype=np.float32))]),
    "nested lists of several maps, a repeated key": NestedBufferMap(
        buffers={1: b"\x01"},
        nested=[(0, [NestedBufferMap({5: b"five"}), NestedBufferMap(nested={7: []})]), (0, []),
                (9, [NestedBufferMap(nested={1: [NestedBufferMap({2: b"deep"})]})])]),
}


@pytest.mark.parametrize("table", TABLES.values(), ids=TABLES.keys())
def test_envelope_round_trips_and_reports_its_fields(table):
    document = {"Edf": {"nodes": []}}
    data, fields = ir_fixtures.encode_with_layout(document, table)
    read_document, read_table, rest = decode(data)
    assert (read_document, read_table, rest) == (document, plain(table), b"")
    assert [f.name for f in fields][:2] == ["document_length", "buffer_count"]
    for field in fields:
        assert struct.unpack_from("<Q", data, field.offset)[0] == field.value


def test_a_document_without_buffers_ends_in_sixteen_zero_bytes():
    data = ir_fixtures.encode('{"Dfg": 1}')
    assert data == struct.pack("<Q", 10) + b'{"Dfg": 1}' + bytes(16)


def host_node_graph(document):
    (node,) = document["Edf"]["nodes"]
    assert list(node) == ["Cpu"]
    return node["Cpu"]


def test_host_add_model_attaches_its_weight_to_the_host_node():
    weight = np.array([[1.5, -2.0], [0.25, 8.0]], dtype=np.float32)
    document, table, _ = decode(ir_fixtures.host_add_model(weight).to_bytes())
    assert list(document) == ["Edf"] and list(document["Edf"]) == EDF_KEYS
    graph = host_node_graph(document)
    assert list(graph) == LIR_KEYS
    assert graph["external_operators"] == {
        "operators": {"0": {"name": "add", "option": {"Primitive": {"inputs": [0, 1], "output": 2, "inner": "Add"}}}},
        "next_operator_index": 1,
    }
    tensors = graph["tensors"]["inner"]
    placeholders = document["Edf"]["placeholders"]["inner"]
    for record in [*tensors.values(), *placeholders.values()]:
        assert list(record) == TENSOR_KEYS
        assert record["element_type"] == "Float32" and record["buffer"] == []
        axes = record["shape"]["StridedShape"]["inner"]["axes"]
        assert [(a["size"], a["stride"]) for a in axes] == [(2, 2), (2, 1)]
    assert set(tensors) == {"0", "1", "2"} and set(placeholders) == {"0", "2"}
    assert (document["Edf"]["inputs"], document["Edf"]["outputs"]) == (graph["inputs"], graph["outputs"]) == ([0], [2])

    # The table: nothing at the top, one map under node 0 holding the weight's bytes.
    assert table["buffers"] == []
    (key, maps), = table["nested"]
    assert key == 0 and len(maps) == 1 and maps[0]["nested"] == []
    (index, data), = maps[0]["buffers"]
    assert str(index) in tensors and tensors[str(index)]["name"] == "weight"
    np.testing.assert_array_equal(np.frombuffer(data, dtype=np.float32).reshape(2, 2), weight)


def test_dfg_repeat_model_gives_each_inner_graph_its_own_map():
    weights = [np.full((2, 3), 1.5, np.float32), np.arange(3, dtype=np.float32).reshape(1, 3)]
    document, table, _ = decode(ir_fixtures.dfg_repeat_model(weights).to_bytes())
    graph = document["Dfg"]
    assert list(graph) == ["tensors", "inputs", "outputs", "operators", "hidden_outputs"]
    (index, op), = graph["operators"]["operators"].items()
    split = op["option"]["SplitOperation"]
    assert split["inputs"] == graph["inputs"] and split["outputs"] == graph["outputs"]
    repeat = split["operation"]["Repeat"]
    assert list(repeat) == ["graphs", "input_broadcasts", "slice"] and repeat["slice"] == [[0, [2, 1]]]

    assert table["buffers"] == []
    (key, maps), = table["nested"]
    assert str(key) == index and len(maps) == len(repeat["graphs"]) == 2
    for inner, m, weight in zip(repeat["graphs"], maps, weights):
        (tensor, data), = m["buffers"]
        record = inner["tensors"]["inner"][str(tensor)]
        assert record["name"] == "weight" and tensor not in inner["inputs"]
        assert [a["size"] for a in record["shape"]["StridedShape"]["inner"]["axes"]] == list(weight.shape)
        np.testing.assert_array_equal(np.frombuffer(data, np.float32), weight.ravel())


# The forms below are those the readers of shapes, element types, tensor sources and primitive
# operators are tested with.
FORMS = [
    (records.strided_shape([4, 2]), '{"StridedShape": {"inner": {"axes": [{"tag": "None", "size": 4, "stride": 2}, '
                                     '{"tag": "None", "size": 2, "stride": 1}], "offset": 0}}}'),
    (records.unlabeled_shape([1, 3]), '{"UnlabeledShape": {"inner": {"sizes": [1, 3]}}}'),
    (records.element_type(np.float32), '"Float32"'),
    (records.quantized_element_type("Int8", [(-1, 1)]),
     '{"Int8": {"quantization_info": {"quantization_parameters": [{"min": -1.0, "max": 1.0}], "axes": []}}}'),
    (records.onnx_source("x"), '{"Some": {"tensor_uids": [{"Onnx": {"name": "x"}}]}}'),
    (records.primitive("p", [0, 1], 2, {"Tile": {"axis": 1, "size": 4}})["option"]["Primitive"]["inner"],
     '{"Tile": {"axis": 1, "size": 4}}'),
]


@pytest.mark.parametrize("value, text", FORMS)
def test_records_take_the_forms_their_readers_read(value, text):
    assert value == json.loads(text)


def read_kernel(binary: bytes):
    assert binary[:8] == kernels.MAGIC
    (count,) = struct.unpack_from("<I", binary, 8)
    at, ops = 12, []
    for _ in range(count):
        (code,) = struct.unpack_from("<I", binary, at)
        n = {2: 4, 7: 1}[code]
        ops.append((code, list(struct.unpack_from(f"<{n}Q", binary, at + 4))))
        at += 4 + 8 * n
    assert at == len(binary)
    return ops


def block_entry(operand: int) -> int:
    assert operand >> 63 == 1
    return operand & 0xFFFF


@pytest.mark.parametrize("with_weight", [False, True], ids=["two inputs", "input and weight"])
def test_npu_add_model_places_its_tensors_where_the_kernel_reads_them(with_weight):
    count = 80
    weight = np.linspace(-1, 1, count, dtype=np.float32) if with_weight else None
    data = ir_fixtures.npu_add_model(count, weight).to_bytes()
    document, table, _ = decode(data)
    assert table == {"buffers": [], "nested": []} and data.endswith(bytes(16))
    edf = document["Edf"]
    (node,) = edf["nodes"]
    npu = node["Npu"]
    task = npu["task_data"]
    assert list(npu) == ["binaries", "task_data"] and list(task) == TASK_KEYS
    (binary,) = npu["binaries"]
    assert list(binary) == BINARY_KEYS
    for record in binary["backtraces"]:
        assert list(record) == BACKTRACE_KEYS
    for block in task["io_blocks"]:
        assert list(block) == BLOCK_KEYS and block["size"] % 256 == 0
    for p in task["inputs"] + task["outputs"]:
        assert list(p) == PLACEMENT_KEYS
        assert p["offset"] + p["size_in_bytes"] <= task["io_blocks"][p["block_index"]]["size"]
        assert task["io_block_map"][str(p["tensor_index"])] == [p["block_index"], p["offset"], p["size_in_bytes"]]
        assert str(p["tensor_index"]) in edf["placeholders"]["inner"]
    assert [p["tensor_index"] for p in task["inputs"]] == edf["inputs"]
    assert [p["tensor_index"] for p in task["outputs"]] == edf["outputs"]

    # out = a + b over the count, then a notification of the output block; table entries
    # 0 to 2 are the weights, a reserved entry and the stack, the I/O blocks follow.
    blocks_of = {p["tensor_index"]: 3 + p["block_index"] for p in task["inputs"] + task["outputs"]}
    (add, (dst, a, b, n)), (notify, (notified,)) = read_kernel(bytes(binary["binary"]))
    assert (add, notify, n) == (kernels.Op.ADD_F32, kernels.Op.NOTIFY, count)
    assert block_entry(dst) == block_entry(notified) == blocks_of[edf["outputs"][0]]
    assert block_entry(a) == blocks_of[edf["inputs"][0]]
    if with_weight:
        assert block_entry(b) == 0
        assert task["weight_block"]["size"] % 256 == 0
        np.testing.assert_array_equal(np.frombuffer(bytes(task["weight_block"]["buffer"]), np.float32), weight)
    else:
        assert block_entry(b) == blocks_of[edf["inputs"][1]] and task["weight_block"] is None


def test_damaged_and_hostile_files():
    fixture = ir_fixtures.host_add_model()
    data = fixture.to_bytes()
    prefixes = list(ir_fixtures.truncations(data))
    assert len(prefixes) == len(data) and all(data.startswith(p) for p in prefixes)
    for prefix in prefixes:
        with pytest.raises((EOFError, struct.error)):
            decode(prefix)

    huge = ir_fixtures.with_document_length(fixture.document, 2**63)
    assert struct.unpack_from("<Q", huge)[0] == 2**63 and huge[8:] == ir_fixtures.encode(fixture.document)[8:]
    length = next(f for f in fixture.fields() if f.name == "buffer_length")
    assert length.value == 24
    damaged = ir_fixtures.set_u64(data, length.offset, 2**63)
    assert len(damaged) == len(data) and struct.unpack_from("<Q", damaged, length.offset)[0] == 2**63


def test_deep_nesting_holds_the_asked_number_of_maps():
    document = ir_fixtures.host_add_model().document
    for n in [1, 2, 200]:
        data = ir_fixtures.deeply_nested(document, n)
        assert data == ir_fixtures.encode(document, ir_fixtures.nested_chain(n))
        assert depth(decode(data)[1]) == n
    # Too deep for the reader above: each map but the last is (0 buffers, 1 entry, key 0, 1 map).
    data = ir_fixtures.deeply_nested(document, 100_000)
    start = 8 + struct.unpack_from("<Q", data)[0]
    chain = np.frombuffer(data, dtype="<u8", offset=start)
    assert chain.size == 4 * 99_999 + 2
    np.testing.assert_array_equal(chain[:-2].reshape(-1, 4), np.tile([0, 1, 0, 1], (99_999, 1)))
    np.testing.assert_array_equal(chain[-2:], [0, 0])


def test_large_model_chains_its_host_nodes_into_the_npu_node(tmp_path):
    fixture = ir_fixtures.large_model(buffer_mb=2, json_mb=1, nodes=4)
    path = fixture.write(tmp_path / "large.ir")
    data = path.read_bytes()
    assert data == fixture.to_bytes()
    document, table, _ = decode(data)
    text_length = struct.unpack_from("<Q", data)[0]
    assert abs(text_length - 2**20) < 0.1 * 2**20
    buffer_bytes = sum(len(b) for _, maps in table["nested"] for m in maps for _, b in m["buffers"])
    assert buffer_bytes == 2 * 2**20

    edf = document["Edf"]
    *hosts, npu = edf["nodes"]
    assert [k for k, _ in table["nested"]] == list(range(len(hosts))) == [0, 1, 2, 3]
    previous = edf["inputs"]
    for (key, (m,)), node in zip(table["nested"], hosts):
        graph = node["Cpu"]
        assert graph["inputs"] == previous
        (index, _), = m["buffers"]
        assert str(index) in graph["tensors"]["inner"] and index not in graph["inputs"]
        previous = graph["outputs"]
    assert [p["tensor_index"] for p in npu["Npu"]["task_data"]["inputs"]] == previous
    assert [p["tensor_index"] for p in npu["Npu"]["task_data"]["outputs"]] == edf["outputs"]


def test_the_command_line_writes_what_the_module_gives(tmp_path):
    document = ir_fixtures.host_add_model().document
    cases = [(["host-add"], ir_fixtures.host_add_model().to_bytes()),
             (["npu-add", "--count", "8"], ir_fixtures.npu_add_model(8).to_bytes()),
             (["dfg-repeat"], ir_fixtures.dfg_repeat_model(
                 [np.arange(6, dtype=np.float32).reshape(2, 3), np.full((1, 3), 0.5, np.float32)]).to_bytes()),
             (["deep", "--depth", "3"], ir_fixtures.deeply_nested(document, 3))]
    for args, expected in cases:
        out = tmp_path / args[0]
        subprocess.run([sys.executable, str(TOOLS / "ir_fixtures"), args[0], str(out), *args[1:]], check=True)
        assert out.read_bytes() == expected, args
