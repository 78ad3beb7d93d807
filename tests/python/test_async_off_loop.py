"""The asyncio Runner computes off the event loop's thread: while a large host-model run is
awaited, the loop keeps running its other coroutines, and the inputs lent to the run stay alive
until it ends, even when the caller keeps no reference to them. Each case runs in a process of
its own: other test files switch this one's model loading to the host test models."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

from ir_fixtures import host_add_model  # noqa: E402

LARGE = 16 * 1024 * 1024

PRELUDE = """
import asyncio
import gc
import json
import sys

import numpy as np

import velmora.native_runtime as nr

path = sys.argv[1]
"""

# A small run awaited inside a span recorded on the loop's thread, with the profiler on.
SMALL_RUN_IN_A_SPAN = """
async def main():
    async with await nr.create_runner(path) as runner:
        desc = runner.model.inputs()[0]
        with nr.telemetry.record("awaiting"):
            await runner.run(np.ones(desc.shape, desc.dtype.numpy))

asyncio.run(main())
"""

# The ticks of a coroutine spinning on the loop during each of three awaited large runs.
TICKS_DURING_LARGE_RUNS = """
async def main():
    async with await nr.create_runner(path) as runner:
        desc = runner.model.inputs()[0]
        x = np.full(desc.shape, 0.5, desc.dtype.numpy)
        expected = (await runner.run(x))[0]  # the first run's one-time work is not looked at
        ticks = [0]
        in_flight = [True]

        async def ticker():
            while in_flight[0]:
                ticks[0] += 1
                await asyncio.sleep(0)

        ticking = asyncio.ensure_future(ticker())
        await asyncio.sleep(0)
        counts = []
        for _ in range(3):
            before = ticks[0]
            (y,) = await runner.run(x)
            counts.append(ticks[0] - before)
            assert np.array_equal(y, expected)
        in_flight[0] = False
        await ticking
        return counts

print(json.dumps(asyncio.run(main())))
"""

# Three runs of inputs that only the runs hold, awaited together.
UNREFERENCED_INPUTS = """
async def main():
    async with await nr.create_runner(path) as runner:
        desc = runner.model.inputs()[0]
        pending = [runner.run(np.full(desc.shape, float(k), desc.dtype.numpy)) for k in range(3)]
        gc.collect()
        return [(await outputs)[0][:4].tolist() for outputs in pending]

print(json.dumps(asyncio.run(main())))
"""


def run_child(script: str, model: pathlib.Path, **env) -> str:
    environment = dict(os.environ, NO_COLOR="1", PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]),
                       PATH=f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}", **env)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(PRELUDE + script), str(model)], env=environment,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""


def test_even_a_small_run_computes_off_the_loops_thread(tmp_path):
    # The profile's thread of each span: the kernel's is not the loop's.
    model = host_add_model().write(tmp_path / "host-add.ir")
    trace = tmp_path / "trace"
    run_child(SMALL_RUN_IN_A_SPAN, model, VELMORA_PROFILER_OUTPUT_PATH=str(trace))
    threads = {event["name"]: event["tid"] for event in json.loads(trace.read_text()) if event.get("ph") == "X"}
    assert threads["calculate_multi_output"] != threads["awaiting"], threads


def large_model(folder: pathlib.Path) -> pathlib.Path:
    return host_add_model((np.arange(LARGE) % 1000).astype(np.float32)).write(folder / "host-add.ir")


def test_the_loop_runs_other_coroutines_while_a_large_run_is_awaited(tmp_path):
    # A run computed on the loop's thread would finish inside the call, before the ticker could
    # run more than once or twice; off the loop, the ticker spins the whole time that a worker
    # adds 16M elements.
    counts = json.loads(run_child(TICKS_DURING_LARGE_RUNS, large_model(tmp_path)))
    assert min(counts) >= 20, counts


def test_a_lent_input_without_other_references_lives_until_its_run_ends(tmp_path):
    firsts = json.loads(run_child(UNREFERENCED_INPUTS, large_model(tmp_path)))
    assert firsts == [[k + 0.0, k + 1.0, k + 2.0, k + 3.0] for k in range(3)], firsts
