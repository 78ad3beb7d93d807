"""Runs model files from Python with velmora.native_runtime, blocking and with asyncio, and
prints each model's inputs and outputs and the time per run: python3 tools/demo.py MODEL..."""

import argparse
import asyncio
import time
from pathlib import Path

import numpy as np

import velmora.native_runtime as nr

RUNS = 1000


def sample_inputs(model) -> list[np.ndarray]:
    """Small counting values of each input's shape and element type."""
    return [(np.arange(desc.length) % 7).astype(desc.dtype.numpy).reshape(desc.shape) for desc in model.inputs()]


def show(kind: str, model_descs, arrays) -> None:
    for desc, array in zip(model_descs, arrays):
        print(f"  {kind} {desc.name or '(unnamed)'} {desc.dtype} {list(array.shape)}:")
        print("    " + np.array2string(array, threshold=16, edgeitems=4).replace("\n", "\n    "))


def per_run_us(run) -> float:
    run()
    start = time.perf_counter()
    for _ in range(RUNS):
        run()
    return (time.perf_counter() - start) / RUNS * 1e6


async def per_await_us(runner, inputs) -> float:
    await runner.run(inputs)
    start = time.perf_counter()
    for _ in range(RUNS):
        await runner.run(inputs)
    return (time.perf_counter() - start) / RUNS * 1e6


def demo(path: Path) -> None:
    print(f"== {path.name}")
    with nr.sync.create_runner(str(path)) as runner:
        model = runner.model
        inputs = sample_inputs(model)
        outputs = runner.run(inputs)
        show("input ", model.inputs(), inputs)
        show("output", model.outputs(), outputs)
        print(f"  blocking Runner.run: {per_run_us(lambda: runner.run(inputs)):.1f} us per run ({RUNS} runs)")

    async def asynchronous() -> float:
        async with await nr.create_runner(str(path)) as runner:
            again = await runner.run(inputs)
            assert all(np.array_equal(a, b) for a, b in zip(again, outputs))
            return await per_await_us(runner, inputs)

    print(f"  asyncio Runner.run:  {asyncio.run(asynchronous()):.1f} us per run ({RUNS} runs)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", nargs="+", type=Path)
    for path in parser.parse_args().models:
        demo(path)


if __name__ == "__main__":
    main()
