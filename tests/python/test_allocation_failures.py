"""Asyncio calls whose Nth native allocation fails: each ends, with its outputs or with an
error, and the same call then succeeds. The allocation-failure switch of tests/alloc_fail is
built as a library and preloaded into a child interpreter (it counts the allocations of every
thread, so the N that hits a given allocation moves a little from run to run: the ranges swept
are wide)."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

from ir_fixtures import host_add_model  # noqa: E402

CHILD = textwrap.dedent("""
    import asyncio
    import ctypes
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    switch = ctypes.CDLL(sys.argv[2])
    model, kind, first, last = sys.argv[1], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    x = np.arange(8, dtype=np.float32)
    expected = x + (x * 0.5 - 1)

    async def main():
        async with nr.Runtime() as runtime:
            async with runtime.create_runner(model) as runner:
                async def call():
                    if kind == "run":
                        return await runner.run([x])
                    async with runtime.create_runner(model) as another:
                        return await another.run([x])

                async def checked(armed):
                    nonlocal failed
                    try:
                        outputs = await asyncio.wait_for(call(), 20)
                    except asyncio.TimeoutError:
                        print(f"N={n} armed={armed}: no outcome in 20 s", flush=True)
                        return
                    except Exception as error:  # MemoryError, the runtime's errors
                        if not armed:
                            print(f"N={n}: the call after failed: {error!r}", flush=True)
                        failed += 1
                        return
                    if not np.array_equal(outputs[0], expected):
                        print(f"N={n} armed={armed}: wrong outputs {outputs[0]}", flush=True)

                failed = fired = 0
                for n in range(first, last + 1):
                    switch.vl_alloc_fail_arm(n, 0)
                    await checked(True)
                    switch.vl_alloc_fail_disarm()
                    await checked(False)
                    if not switch.vl_alloc_fail_fired():
                        break  # the call made fewer than N allocations
                    fired += 1
                return fired, failed

    fired, failed = asyncio.run(main())
    print(f"swept: {fired} failed allocations, {failed} failed calls", flush=True)
""")


@pytest.fixture(scope="module")
def switch(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the allocation-failure switch")
    library = tmp_path_factory.mktemp("alloc-fail") / "libvl_alloc_fail.so"
    subprocess.run([compiler, "-std=c++20", "-O1", "-shared", "-fPIC", "-o", str(library),
                    str(ROOT / "tests" / "alloc_fail" / "alloc_fail.cpp")], check=True, timeout=120)
    return library


# run: every N of a run on an open runner (no memory for the loop's inbox entry of the outcome
# ended the process in the launching job); create: the first N of a runner made and run on an
# open runtime (no memory for the loop's scope of a call left its future waiting for ever).
@pytest.mark.parametrize("kind, first, last", [("run", 1, 200), ("create", 1, 30)])
def test_an_asyncio_call_whose_allocation_fails_ends_and_the_next_succeeds(tmp_path, switch, kind, first, last):
    model = host_add_model(np.arange(8, dtype=np.float32) * 0.5 - 1).write(tmp_path / "host-add.ir")
    env = dict(os.environ, LD_PRELOAD=str(switch), NO_COLOR="1", VELMORA_LOG_LEVEL="off",
               PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]),
               PATH=f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")
    done = subprocess.run([sys.executable, "-c", CHILD, str(model), str(switch), kind, str(first), str(last)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("swept: "), done.stdout
    assert int(lines[0].split()[1]) >= 20 and int(lines[0].split()[4]) > 0, lines[0]
