"""ONNX models of Adds written by hand in the protobuf wire form (varints and length-delimited
fields are all they need): y = Add(x, w) over a float32 tensor, w an initializer, or a chain of
such Adds. The baselines run them with onnxruntime beside our runner on the same arrays."""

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


def value_info(name: str, dims: tuple[int, ...]) -> bytes:
    shape = b"".join(field_bytes(1, field_int(1, dim)) for dim in dims)  # TensorShapeProto.dim { dim_value }
    tensor_type = field_int(1, FLOAT) + field_bytes(2, shape)  # TypeProto.Tensor
    return field_bytes(1, name) + field_bytes(2, field_bytes(1, tensor_type))  # ValueInfoProto


def onnx_chain_model(weights: list[np.ndarray], producer: str) -> bytes:
    """ModelProto of one graph chaining an Add per weight: t1 = Add(x, w0), t2 = Add(t1, w1),
    ..., the last sum y; the weights are float32 initializers of one shape."""
    dims = weights[0].shape
    names = ["x", *(f"t{i}" for i in range(1, len(weights))), "y"]
    graph = b""
    for i in range(len(weights)):
        node = field_bytes(1, names[i]) + field_bytes(1, f"w{i}") + field_bytes(2, names[i + 1]) + field_bytes(4, "Add")
        graph += field_bytes(1, node)
    graph += field_bytes(2, "chain")
    for i, weight in enumerate(weights):
        initializer = (b"".join(field_int(1, dim) for dim in dims) + field_int(2, FLOAT) + field_bytes(8, f"w{i}")
                       + field_bytes(9, weight.astype("<f4").tobytes()))
        graph += field_bytes(5, initializer)
    graph += field_bytes(11, value_info("x", dims)) + field_bytes(12, value_info("y", dims))
    opset = field_bytes(1, "") + field_int(2, 17)
    return field_int(1, 8) + field_bytes(2, producer) + field_bytes(7, graph) + field_bytes(8, opset)


def onnx_add_model(weight: np.ndarray, producer: str) -> bytes:
    """ModelProto of one graph: y = Add(x, w), w the float32 initializer `weight`."""
    return onnx_chain_model([weight], producer)


def onnxruntime_chain_session(weights: list[np.ndarray], producer: str, threads: int = 1):
    """An onnxruntime session of the chain on `threads` intra-op threads; None without onnxruntime."""
    try:
        import onnxruntime
    except ImportError:
        return None
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = threads
    return onnxruntime.InferenceSession(onnx_chain_model(weights, producer), options,
                                        providers=["CPUExecutionProvider"])


def onnxruntime_session(weight: np.ndarray, producer: str, threads: int = 1):
    """An onnxruntime session of the one-Add model on `threads` intra-op threads; None without onnxruntime."""
    return onnxruntime_chain_session([weight], producer, threads)
