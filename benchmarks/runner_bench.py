"""`Runner.run` latency on a 1K-element add model (the fixture writer's host-add: y = x + w over
1024 float32 elements), blocking and with asyncio, for 1 and 8 concurrent callers, p50 and p99
per call and the calls per second of all callers together (with several callers, a call that
keeps the interpreter lock lets its thread run many calls in a row while the others wait: a low
p50 then comes with a high p99, and the rate tells what the callers got done). Baselines
measured in the same run on the same arrays: numpy's add (`numpy.add(x, w)`, no runtime at
all) and onnxruntime running a one-Add ONNX model of the same shape, whose bytes this script
writes itself (the protobuf wire form, by hand), called directly and, beside the asyncio rows,
through asyncio's default executor. A last row times the runtime core's request path alone, on
its host test model."""

import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import velmora.native_runtime as nr

ROOT = Path(__file__).resolve().parents[1]
ELEMENTS = 1024
CALLS = 2000  # per caller, after as many warm-up calls


# The protobuf wire form: varints and length-delimited fields are all an ONNX model needs.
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


def onnx_chain_model(weights: list[np.ndarray]) -> bytes:
    """ModelProto of one graph chaining an Add per weight: t1 = Add(x, w0), t2 = Add(t1, w1),
    ..., the last sum y; the weights are float32 initializers of one shape."""
    dims = weights[0].shape
    names = ["x", *(f"t{i}" for i in range(1, len(weights))), "y"]
    graph = b""
    for i, weight in enumerate(weights):
        node = field_bytes(1, names[i]) + field_bytes(1, f"w{i}") + field_bytes(2, names[i + 1]) + field_bytes(4, "Add")
        graph += field_bytes(1, node)
    graph += field_bytes(2, "chain")
    for i, weight in enumerate(weights):
        initializer = (b"".join(field_int(1, dim) for dim in dims) + field_int(2, FLOAT) + field_bytes(8, f"w{i}")
                       + field_bytes(9, weight.astype("<f4").tobytes()))
        graph += field_bytes(5, initializer)
    graph += field_bytes(11, value_info("x", dims)) + field_bytes(12, value_info("y", dims))
    opset = field_bytes(1, "") + field_int(2, 17)
    return field_int(1, 8) + field_bytes(2, "runner_bench") + field_bytes(7, graph) + field_bytes(8, opset)


def onnx_add_model(weight: np.ndarray) -> bytes:
    """ModelProto of one graph: y = Add(x, w), w a float32 initializer."""
    return onnx_chain_model([weight])


def percentiles(samples: list[int]) -> tuple[float, float]:
    """p50 and p99 of per-call times in nanoseconds, as microseconds."""
    ordered = sorted(samples)
    return (statistics.median(ordered) / 1e3, ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] / 1e3)


def timed_calls(call, calls: int = CALLS, warm_up: int = CALLS) -> list[int]:
    """Per-call times in nanoseconds of `calls` calls after `warm_up` untimed ones."""
    for _ in range(warm_up):
        call()
    samples = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        call()
        samples.append(time.perf_counter_ns() - start)
    return samples


class Samples(list):
    """Per-call times in nanoseconds, and the calls per second of all callers together."""

    rate: float = 0.0


def threaded(call, callers: int) -> Samples:
    """Per-call times of `callers` threads calling at once."""
    results: list[list[int]] = [[] for _ in range(callers)]
    barrier = threading.Barrier(callers)
    ended: list[int] = []

    def caller(index: int) -> None:
        barrier.wait()
        results[index] = timed_calls(call)
        ended.append(time.perf_counter_ns())

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(callers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return with_rate([sample for samples in results for sample in samples], callers)


def with_rate(samples: list[int], callers: int) -> Samples:
    """The calls per second of `callers` callers that each spent a share of the samples' sum."""
    made = Samples(samples)
    made.rate = len(samples) / (sum(samples) / callers / 1e9)
    return made


async def asyncio_calls(call, callers: int) -> Samples:
    """Per-call times of `callers` tasks awaiting `call()` at once on one event loop."""

    async def caller() -> list[int]:
        for _ in range(CALLS):
            await call()
        samples = []
        for _ in range(CALLS):
            start = time.perf_counter_ns()
            await call()
            samples.append(time.perf_counter_ns() - start)
        return samples

    results = await asyncio.gather(*(caller() for _ in range(callers)))
    return with_rate([sample for samples in results for sample in samples], callers)


def row(name: str, samples: Samples) -> None:
    p50, p99 = percentiles(samples)
    print(f"{name:48s} p50 {p50:8.2f} us   p99 {p99:8.2f} us   {samples.rate / 1e3:7.1f}k calls/s")


def onnxruntime_session(weight: np.ndarray):
    return onnxruntime_chain_session([weight])


def onnxruntime_chain_session(weights: list[np.ndarray], threads: int = 1):
    """A session of `onnx_chain_model(weights)` on `threads` intra-operator threads, or none
    when onnxruntime is not installed."""
    try:
        import onnxruntime
    except ImportError:
        return None
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = threads
    return onnxruntime.InferenceSession(onnx_chain_model(weights), options, providers=["CPUExecutionProvider"])


def use_stand_ins() -> None:
    """The environment a runtime of the release tree needs here: the compiler stand-in on the
    path (creating a runtime asks it for its version), the runtime's text log off (it would mix
    with the figures)."""
    bridge = ROOT / "build" / "release" / "platform" / "compiler-bridge" / "bin"
    os.environ["PATH"] = f"{bridge}{os.pathsep}{os.environ.get('PATH', '')}"
    os.environ.setdefault("VELMORA_LOG_LEVEL", "off")


def main() -> None:
    use_stand_ins()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "host-add.ir"
        subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "host-add", str(path),
                        "--elements", str(ELEMENTS)], check=True)
        weight = (np.arange(ELEMENTS) * 0.5 - 1.0).astype(np.float32)
        x = np.random.default_rng(7).random(ELEMENTS, dtype=np.float32)
        print(f"Runner.run of a {ELEMENTS}-element float32 add, {CALLS} calls per caller")
        session = onnxruntime_session(weight)
        with nr.sync.create_runner(str(path)) as runner:
            np.testing.assert_array_equal(runner.run([x])[0], x + weight)
            for callers in (1, 8):
                row(f"numpy.add, {callers} caller(s)", threaded(lambda: np.add(x, weight), callers))
                if session is not None:
                    np.testing.assert_array_equal(session.run(None, {"x": x})[0], x + weight)
                    row(f"onnxruntime run, {callers} caller(s)",
                        threaded(lambda: session.run(None, {"x": x}), callers))
                row(f"sync Runner.run, {callers} caller(s)", threaded(lambda: runner.run([x]), callers))
        # A runner of as many workers as callers runs their requests side by side.
        with nr.sync.create_runner(str(path), worker_num=8) as runner:
            row("sync Runner.run, 8 workers, 8 caller(s)", threaded(lambda: runner.run([x]), 8))
        if session is None:
            print("onnxruntime is not installed: its rows are left out")

        async def asynchronous() -> None:
            loop = asyncio.get_running_loop()
            async with await nr.create_runner(str(path)) as runner:
                for callers in (1, 8):
                    if session is not None:
                        # What asyncio offers for a blocking call: a thread of its default executor.
                        row(f"onnxruntime run in an executor, {callers} caller(s)",
                            await asyncio_calls(lambda: loop.run_in_executor(None, session.run, None, {"x": x}),
                                                callers))
                    row(f"asyncio Runner.run, {callers} caller(s)", await asyncio_calls(lambda: runner.run(x), callers))

        asyncio.run(asynchronous())
        # The runtime core's own request path without a loaded model: its host test model (four
        # bytes plus one), which later runtimes of this process load in place of model files.
        nr._test_support._use_host_models()
        with nr.sync.create_runner(b"add_one") as runner:
            small = np.zeros(4, np.uint8)
            row("sync Runner.run of the core's test model, 1", threaded(lambda: runner.run(small), 1))


if __name__ == "__main__":
    main()
