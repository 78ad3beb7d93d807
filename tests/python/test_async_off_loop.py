"""The asyncio Runner computes off the event loop's thread: while a large host-model run is
awaited, the loop keeps running its other coroutines, and the inputs lent to the run stay alive
until it ends, even when the caller keeps no reference to them."""

import asyncio
import gc
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

from ir_fixtures import host_add_model  # noqa: E402

LARGE = 16 * 1024 * 1024

# A small run awaited inside a span recorded on the loop's thread, with the profiler on.
SMALL_RUN_IN_A_SPAN = textwrap.dedent("""
    import asyncio
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    async def main():
        async with await nr.create_runner(sys.argv[1]) as runner:
            desc = runner.model.inputs()[0]
            with nr.telemetry.record("awaiting"):
                await runner.run(np.ones(desc.shape, desc.dtype.numpy))

    asyncio.run(main())
""")


@pytest.fixture(autouse=True)
def bridge_stand_in(monkeypatch):
    monkeypatch.setenv("PATH", f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")


@pytest.fixture(scope="module")
def large_model(tmp_path_factory):
    weight = (np.arange(LARGE) % 1000).astype(np.float32)
    path = host_add_model(weight).write(tmp_path_factory.mktemp("large") / "host-add.ir")
    return str(path), weight


def test_even_a_small_run_computes_off_the_loops_thread(tmp_path):
    # The profile's thread of each span: the kernel's is not the loop's.
    model = host_add_model().write(tmp_path / "host-add.ir")
    trace = tmp_path / "trace"
    env = dict(os.environ, VELMORA_PROFILER_OUTPUT_PATH=str(trace), NO_COLOR="1",
               PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    done = subprocess.run([sys.executable, "-c", SMALL_RUN_IN_A_SPAN, str(model)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    threads = {event["name"]: event["tid"] for event in json.loads(trace.read_text()) if event.get("ph") == "X"}
    assert threads["calculate_multi_output"] != threads["awaiting"], threads


def test_the_loop_runs_other_coroutines_while_a_large_run_is_awaited(large_model):
    path, weight = large_model
    x = np.full(LARGE, 0.5, np.float32)

    async def main():
        async with await nr.create_runner(path) as runner:
            await runner.run(x)  # the first run's one-time work is not what this test looks at
            ticks = []
            in_flight = True

            async def ticker():
                while in_flight:
                    ticks.append(asyncio.get_running_loop().time())
                    await asyncio.sleep(0)

            ticking = asyncio.ensure_future(ticker())
            await asyncio.sleep(0)
            counts = []
            for _ in range(3):
                before = len(ticks)
                (y,) = await runner.run(x)
                counts.append(len(ticks) - before)
                np.testing.assert_array_equal(y, x + weight)
            in_flight = False
            await ticking
            return counts

    # A run computed on the loop's thread would finish inside the call, before the ticker
    # could run more than once or twice; off the loop, the ticker spins the whole time that a
    # worker adds 16M elements.
    counts = asyncio.run(main())
    assert min(counts) >= 20, counts


def test_a_lent_input_without_other_references_lives_until_its_run_ends(large_model):
    path, weight = large_model

    async def main():
        async with await nr.create_runner(path) as runner:
            pending = [runner.run(np.full(LARGE, float(k), np.float32)) for k in range(3)]
            gc.collect()
            return await asyncio.gather(*pending)

    for k, (y,) in enumerate(asyncio.run(main())):
        np.testing.assert_array_equal(y, weight + np.float32(k))
