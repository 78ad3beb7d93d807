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

# A coroutine's 1 ms timer on the loop while a batch of large runs is awaited, three times: the
# time of one copy of a large input on this thread (into warm memory), each batch's start and
# end, and every wake-up of the timer. The runs are awaited together so that runs computed on the
# loop's thread would stall it for the whole batch in a row; each run's output is looked at only
# in a few elements, as a full comparison on the loop would itself stall it.
TIMER_DURING_LARGE_RUNS = """
import time

BATCH = 64
STRIDE = 65536

async def main():
    async with await nr.create_runner(path) as runner:
        desc = runner.model.inputs()[0]
        x = np.full(desc.shape, 0.5, desc.dtype.numpy)
        expected = (await runner.run(x))[0][::STRIDE].copy()  # the first run's one-time work is not looked at
        copy = np.empty_like(x)
        steps = []
        for _ in range(5):
            start = time.perf_counter()
            np.copyto(copy, x)
            steps.append(time.perf_counter() - start)
        del copy
        wakes = []
        in_flight = [True]

        async def timer():
            while in_flight[0]:
                await asyncio.sleep(0.001)
                wakes.append(time.perf_counter())

        async def one_run():
            (y,) = await runner.run(x)
            return bool(np.array_equal(y[::STRIDE], expected))

        timing = asyncio.ensure_future(timer())
        await asyncio.sleep(0.005)
        batches = []
        for _ in range(3):
            start = time.perf_counter()
            same = await asyncio.gather(*(one_run() for _ in range(BATCH)))
            batches.append((start, time.perf_counter()))
            assert all(same)
        in_flight[0] = False
        await timing
        return {"copy": sorted(steps)[len(steps) // 2], "batches": batches, "wakes": wakes}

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


def test_a_timer_keeps_firing_every_millisecond_while_large_runs_are_awaited(tmp_path):
    # The loop never blocks for a run: between two wake-ups of the timer (or a batch's start or
    # end and the wake-up next to it) it stalls no longer than the longest copy step. The bound
    # is a correctness check, not a speed target: three times one copy of a 16M input on the
    # loop's thread plus a margin for a loaded machine. A batch computed on the loop's thread
    # stalls it for 64 runs in a row, several times the bound even when each run's kernel
    # spreads over all cores.
    measured = json.loads(run_child(TIMER_DURING_LARGE_RUNS, large_model(tmp_path)))
    bound = 3 * measured["copy"] + 0.040
    for start, end in measured["batches"]:
        fired = [wake for wake in measured["wakes"] if start < wake < end]
        points = [start, *fired, end]
        longest = max(later - earlier for earlier, later in zip(points, points[1:]))
        assert fired and longest < bound, (f"{len(fired)} wake-ups in {(end - start) * 1e3:.1f} ms, the longest "
                                           f"gap {longest * 1e3:.1f} ms, the bound {bound * 1e3:.1f} ms")


def test_a_lent_input_without_other_references_lives_until_its_run_ends(tmp_path):
    firsts = json.loads(run_child(UNREFERENCED_INPUTS, large_model(tmp_path)))
    assert firsts == [[k + 0.0, k + 1.0, k + 2.0, k + 3.0] for k in range(3)], firsts
