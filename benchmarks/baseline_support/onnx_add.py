"""A one-Add ONNX model written by hand in the protobuf wire form (varints and length-delimited
fields are all it needs): y = Add(x, w) over a flat float32 tensor, w an initializer. The
baselines run it with onnxruntime beside our runner on the same arrays."""

import numpy as np


def varint(value: int) -> bytes:
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        out.append(low | (0x80 if value else 0))
        if not value:
            return bytes(out)


def field_int(number: int, value: int) -> bytes:
    return varint(number << 3) + varint(value)


def field_bytes(number: int, payload: bytes | str) -> bytes:
    data = payload.encode() if isinstance(payload, str) else payload
    return varint(number << 3 | 2) + varint(len(data)) + data


FLOAT = 1  # TensorProto.FLOAT


def value_info(name: str, elements: int) -> bytes:
    shape = field_bytes(1, field_int(1, elements))  # TensorShapeProto.dim { dim_value }
    tensor_type = field_int(1, FLOAT) + field_bytes(2, shape)  # TypeProto.Tensor
    return field_bytes(1, name) + field_bytes(2, field_bytes(1, tensor_type))  # ValueInfoProto


def onnx_add_model(weight: np.ndarray, producer: str) -> bytes:
    """ModelProto of one graph: y = Add(x, w), w the flat float32 initializer `weight`."""
    elements = weight.size
    node = field_bytes(1, "x") + field_bytes(1, "w") + field_bytes(2, "y") + field_bytes(4, "Add")
    initializer = (field_int(1, elements) + field_int(2, FLOAT) + field_bytes(8, "w")
                   + field_bytes(9, weight.astype("<f4").tobytes()))
    graph = (field_bytes(1, node) + field_bytes(2, "add") + field_bytes(5, initializer)
             + field_bytes(11, value_info("x", elements)) + field_bytes(12, value_info("y", elements)))
    opset = field_bytes(1, "") + field_int(2, 17)
    return field_int(1, 8) + field_bytes(2, producer) + field_bytes(7, graph) + field_bytes(8, opset)


def onnxruntime_session(weight: np.ndarray, producer: str, threads: int = 1):
    """An onnxruntime session of the model on `threads` intra-op threads; None without onnxruntime."""
    try:
        import onnxruntime
    except ImportError:
        return None
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = threads
    return onnxruntime.InferenceSession(onnx_add_model(weight, producer), options,
                                        providers=["CPUExecutionProvider"])
