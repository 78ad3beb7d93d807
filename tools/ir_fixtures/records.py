"""The records of the IR document as JSON values (dicts and lists ready for `json.dumps`).

Records are objects keyed by field name with every key present; enumerations are externally
tagged: a variant without content as its bare name, one with content as a one-key object;
absent optional values are null; maps keyed by integers use the decimal text of the key;
bytes inside the document are arrays of integers 0 to 255.
"""

from __future__ import annotations

from typing import Iterable, Mapping, Sequence

import numpy as np

from .envelope import BytesLike, as_bytes

ELEMENT_TYPES = {
    # numpy dtype -> stored element type of the payload-free kinds
    np.dtype(np.float32): "Float32",
    np.dtype(np.float16): "Float16",
    np.dtype(np.float64): "Float64",
    np.dtype(np.bool_): "Bool",
    np.dtype(np.int8): "RawInt8",
    np.dtype(np.uint8): "RawUint8",
    np.dtype(np.int16): "RawInt16",
    np.dtype(np.int32): "RawInt32",
    np.dtype(np.int64): "RawInt64",
}

BUFFER_TYPES = ("Dram", "Spm", "Sram", "Trf", "Vrf", "Acc", "VAcc")
MEMORY_KINDS = ("NpuDram", "NpuDramShared", "NpuSram", "NpuInstruction")
PROFILE_LEVELS = ("Error", "Warn", "Info", "Debug", "Trace")

# Device memory sizes are multiples of this.
DRAM_ALIGNMENT = 256


def round_up(size: int, alignment: int = DRAM_ALIGNMENT) -> int:
    return -(-size // alignment) * alignment


def byte_array(data: BytesLike) -> list[int]:
    return as_bytes(data).tolist()


def index_map(entries: Mapping[int, object]) -> dict[str, object]:
    """A map keyed by integers, in the given order."""
    return {str(key): value for key, value in entries.items()}


# --- shapes ---------------------------------------------------------------------------------


def unlabeled_shape(sizes: Sequence[int]) -> dict:
    return {"UnlabeledShape": {"inner": {"sizes": list(sizes)}}}


def strided_shape(sizes: Sequence[int], strides: Sequence[int] | None = None, offset: int = 0) -> dict:
    """Axes without tags; row-major strides in elements unless given."""
    if strides is None:
        strides = [int(np.prod(sizes[i + 1 :], dtype=np.int64)) for i in range(len(sizes))]
    axes = [{"tag": "None", "size": size, "stride": stride} for size, stride in zip(sizes, strides)]
    return {"StridedShape": {"inner": {"axes": axes, "offset": offset}}}


# --- element types and tensors ----------------------------------------------------------------


def element_type(dtype) -> str:
    return ELEMENT_TYPES[np.dtype(dtype)]


def quantized_element_type(kind: str, parameters: Iterable[tuple[float, float]], axes: Sequence[int] = ()) -> dict:
    """A quantized kind ("Uint8", "Int8", "Int32", "Int4", "Int4Decoded", "DoubleInt4") with its
    (min, max) parameters."""
    info = {
        "quantization_parameters": [{"min": float(lo), "max": float(hi)} for lo, hi in parameters],
        "axes": list(axes),
    }
    return {kind: {"quantization_info": info}}


def tensor(
    shape: dict,
    element: object = "Float32",
    buffer: BytesLike = b"",
    name: str = "",
    source: object = "Unknown",
    buffer_type: str = "Dram",
) -> dict:
    """A tensor record; `buffer` is written into the document (the buffer table replaces it)."""
    return {
        "shape": shape,
        "element_type": element,
        "buffer": byte_array(buffer),
        "name": name,
        "source": source,
        "buffer_type": buffer_type,
    }


def onnx_source(*names: str) -> dict:
    return {"Some": {"tensor_uids": [{"Onnx": {"name": name}} for name in names]}}


def tensor_map(tensors: Mapping[int, dict]) -> dict:
    return {"inner": index_map(tensors)}


# --- tensor kernels ------------------------------------------------------------------------------


def label_tag(text: str) -> dict:
    return {"Label": {"inner": {"inner": text}}}


def tensor_descriptor(axes: Sequence[tuple[str, int]], element: object) -> dict:
    """Labelled axes (tag text, size), outermost first."""
    return {"shape": {"inner": [{"tag": label_tag(tag), "size": size} for tag, size in axes]},
            "element_type": element}


def kernel_read(
    axes: Sequence[tuple[str, int]],
    element: object,
    subtraction: object = "None",
    strides: Sequence[tuple[str, int]] = (),
    tiles: Sequence[tuple[str, int]] = (),
) -> dict:
    """A read of a tensor kernel: its declared input, its subtraction, steps of (axis, step) and
    tiles of (axis, size); no paddings or slides."""
    return {
        "input": tensor_descriptor(axes, element),
        "subtraction": subtraction,
        "paddings": [],
        "slides": [],
        "strides": [{"axis": label_tag(tag), "step": step} for tag, step in strides],
        "tiles": [{"axis": label_tag(tag), "size": size} for tag, size in tiles],
    }


def tensor_kernel(reads: Sequence[dict], write_input: dict, write_output: dict) -> dict:
    """A kernel of reads and a write, without ein-ops or vector operations."""
    return {"reads": list(reads), "ein_ops": None, "vector_ops": None,
            "write": {"input": write_input, "output": write_output}}


# --- operators and graphs -------------------------------------------------------------------


def operator(name: str, kind: str, payload: dict) -> dict:
    return {"name": name, "option": {kind: payload}}


def primitive(name: str, inputs: Sequence[int], output: int, inner: object) -> dict:
    """A primitive operator: `inner` is "Add" for a kind without fields, {"Tile": {...}} else."""
    return operator(name, "Primitive", {"inputs": list(inputs), "output": output, "inner": inner})


def sub_graph(name: str, inputs: Sequence[int], outputs: Sequence[int], inner: dict, subgraph_id=None) -> dict:
    """An operator holding one dataflow graph."""
    return operator(
        name, "SubGraph", {"inputs": list(inputs), "outputs": list(outputs), "inner": inner, "subgraph_id": subgraph_id}
    )


def split_repeat(
    name: str,
    inputs: Sequence[int],
    outputs: Sequence[int],
    graphs: Sequence[dict],
    input_broadcasts: Sequence[tuple[int, Sequence[int]]] = (),
    slices: Sequence[tuple[int, Sequence[int]]] = (),
) -> dict:
    """A split operator repeating its graphs over the pieces that `slices` cuts: (axis, piece
    sizes) per cut axis; `input_broadcasts`: (input position, axes the input lacks)."""
    repeat = {
        "graphs": list(graphs),
        "input_broadcasts": [[position, list(axes)] for position, axes in input_broadcasts],
        "slice": [[axis, list(sizes)] for axis, sizes in slices],
    }
    return operator(name, "SplitOperation", {"inputs": list(inputs), "outputs": list(outputs),
                                             "operation": {"Repeat": repeat}})


def operator_group(operators: Mapping[int, dict], next_operator_index: int | None = None) -> dict:
    if next_operator_index is None:
        next_operator_index = max(operators, default=-1) + 1
    return {"operators": index_map(operators), "next_operator_index": next_operator_index}


def _graph(tensors: Mapping[int, dict], inputs: Sequence[int], outputs: Sequence[int], **rest) -> dict:
    return {"tensors": tensor_map(tensors), "inputs": list(inputs), "outputs": list(outputs), **rest}


def dataflow_graph(
    tensors: Mapping[int, dict],
    inputs: Sequence[int],
    outputs: Sequence[int],
    operators: Mapping[int, dict],
    hidden_outputs: Sequence[int] = (),
) -> dict:
    """The graph of the Dfg level and of operators that hold graphs."""
    return _graph(tensors, inputs, outputs, operators=operator_group(operators), hidden_outputs=list(hidden_outputs))


def lir_graph(
    tensors: Mapping[int, dict],
    inputs: Sequence[int],
    outputs: Sequence[int],
    operators: Mapping[int, dict],
    dram_weight_tensors: Sequence[int] = (),
) -> dict:
    """A low-level graph without executions: all its operators are external (a host node)."""
    return _graph(
        tensors,
        inputs,
        outputs,
        dram_weight_tensors=list(dram_weight_tensors),
        dram_address_map={"address_map": {}},
        executions=[],
        external_operators=operator_group(operators),
    )


# --- EDF graph ------------------------------------------------------------------------------


def memory_block(size: int, kind: str = "NpuDram", buffer: BytesLike = b"") -> dict:
    return {"size": size, "kind": kind, "buffer": byte_array(buffer)}


def placement(tensor_index: int, block_index: int, size_in_bytes: int, offset: int = 0) -> dict:
    return {"tensor_index": tensor_index, "block_index": block_index, "offset": offset, "size_in_bytes": size_in_bytes}


def task_data(
    inputs: Sequence[dict],
    outputs: Sequence[dict],
    io_blocks: Sequence[dict],
    weight_block: dict | None = None,
    dram_stack_block: dict | None = None,
    sram_heap_block: dict | None = None,
    sram_stack_size: int = 0,
) -> dict:
    """The memory layout of an NPU task. Every placed tensor gets an I/O block map entry
    (block index, offset, size in bytes)."""
    io_block_map = {
        str(p["tensor_index"]): [p["block_index"], p["offset"], p["size_in_bytes"]] for p in [*inputs, *outputs]
    }
    return {
        "inputs": list(inputs),
        "outputs": list(outputs),
        "io_blocks": list(io_blocks),
        "io_block_map": io_block_map,
        "weight_block": weight_block,
        "dram_stack_block": dram_stack_block,
        "dram_stack_block_map": {},
        "sram_heap_block": sram_heap_block,
        "sram_stack_size": sram_stack_size,
    }


def backtrace(
    input_tensors: Sequence[int],
    output_tensors: Sequence[int],
    target: object = "Task",
    notes: str = "",
    profile_uid: int = 0,
    cycle_estimation: int | None = None,
    profile_level: str = "Info",
    executed_context: str | None = None,
) -> dict:
    return {
        "input_tensors": list(input_tensors),
        "output_tensors": list(output_tensors),
        "backtrace_target": target,
        "executed_context": executed_context,
        "notes": notes,
        "profile_uid": profile_uid,
        "cycle_estimation": cycle_estimation,
        "profile_level": profile_level,
    }


def npu_binary(binary: BytesLike, backtraces: Sequence[dict] = (), instruction_stack_size: int = 0,
               dynamic_loading_block: dict | None = None) -> dict:
    return {
        "binary": byte_array(binary),
        "dynamic_loading_block": dynamic_loading_block,
        "instruction_stack_size": instruction_stack_size,
        "backtraces": list(backtraces),
    }


def npu_node(binaries: Sequence[dict], task: dict) -> dict:
    return {"Npu": {"binaries": list(binaries), "task_data": task}}


def cpu_node(graph: dict) -> dict:
    return {"Cpu": graph}


def edf_graph(nodes: Sequence[dict], inputs: Sequence[int], outputs: Sequence[int],
              placeholders: Mapping[int, dict]) -> dict:
    return {"nodes": list(nodes), "inputs": list(inputs), "outputs": list(outputs),
            "placeholders": tensor_map(placeholders)}


def level(name: str, content: dict) -> dict:
    """The document root: "Dfg", "LoweredDfg", "ClusteredDfg", "Lir", "ResourceLir" or "Edf"."""
    return {name: content}
