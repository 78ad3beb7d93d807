"""The running classes (Runner, Submitter and Receiver of both flavours) at their edges: classes
Python cannot construct, what the class objects document, contexts the garbage collector
cleared, borrow conflicts, and closes that run out of time; over the runtime core's host test
models."""

import asyncio
import gc
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
BRIDGE = BUILD / "platform" / "compiler-bridge" / "bin"
support = nr._test_support
X = np.array([1, 2, 3, 4], np.uint8)
RUNNING_CLASSES = [nr.Runner, nr.sync.Runner, nr.Submitter, nr.sync.Submitter, nr.Receiver, nr.sync.Receiver]


@pytest.fixture(autouse=True)
def host_models(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", f"{BRIDGE}:{os.environ.get('PATH', '')}")
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    support._use_host_models()


@pytest.mark.parametrize("cls", RUNNING_CLASSES, ids=lambda cls: f"{cls.__module__}.{cls.__name__}")
def test_instances_come_only_from_the_creating_calls(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls(1, key=2)


UNMADE_INSTANCES = """
import gc
import warnings

import velmora.native_runtime as nr
from velmora.native_runtime import session

warnings.simplefilter("ignore", RuntimeWarning)  # the binding's note on a call to an unmade instance


class Derived(nr.sync.Submitter):
    pass


for cls in [nr.Submitter, nr.sync.Submitter, nr.Receiver, nr.sync.Receiver, session.AsyncSession,
            session.CompletionQueue, Derived]:
    unmade = cls.__new__(cls)
    gc.collect()
    cycle = [unmade]
    cycle.append(cycle)
    del unmade, cycle
    gc.collect()
    print(cls.__name__)
"""


def test_an_instance_that_new_left_unmade_is_passed_over_by_the_collector():
    # __new__ alone gives an instance without its native value (its __init__ refuses): the
    # collector visits it, and breaks a cycle through it, without reading a table it lacks.
    done = subprocess.run([sys.executable, "-c", UNMADE_INSTANCES], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["Submitter", "Submitter", "Receiver", "Receiver", "AsyncSession",
                                   "CompletionQueue", "Derived"]


def test_documented_members_and_undocumented_getters():
    assert nr.Runner.run.__doc__ == "Processes input tensors and asynchronously returns output tensors."
    assert nr.sync.Runner.run.__doc__ is None
    for cls in RUNNING_CLASSES:
        assert cls.model.__doc__ is None, cls
    for getter in (nr.Model.input_num, nr.Model.output_num, nr.TensorDesc.name, nr.DataType.numpy_dtype):
        assert getter.__doc__ is None
    assert nr.TensorDesc.ndim.__doc__ == "Number of dimensions."


def test_test_support_functions_document_what_they_test():
    documented = {"pass_through_inputs": "(model, values, compat)", "sleep_then_return": "(secs, returns)"}
    for name in support.__all__:
        function = getattr(support, name)
        if isinstance(function, str):
            continue
        if name in documented:
            assert function.__text_signature__ == documented[name]
            assert function.__doc__ and not function.__doc__.startswith(name)
        else:
            assert function.__doc__ is None, name


def test_a_context_the_collector_cleared_is_received_as_none():
    async def attempt(runtime):
        submitter, receiver = await runtime.create_queue(b"add_one")
        pending = receiver.recv()
        # The submitter is its own context: a cycle that only the table's traverse reveals.
        await submitter.submit(X, submitter)
        del submitter, receiver
        gc.collect()
        context, outputs = await pending
        np.testing.assert_array_equal(outputs[0], X + 1)
        return context

    async def main():
        runtime = nr.Runtime()
        # A receive that takes the context before the collector runs gets it intact; the
        # collector usually runs first, but under load the receive can win many times running.
        contexts = []
        while None not in contexts and len(contexts) < 500:
            contexts.append(await attempt(runtime))
        assert None in contexts
        assert all(context is None or type(context).__name__ == "Submitter" for context in contexts)
        assert await runtime.close() is True

    asyncio.run(main())


def test_the_table_is_shown_through_one_half_and_not_during_a_blocking_receive():
    def held(half):
        return any(referent is context for referent in gc.get_referents(half))

    def await_borrow(call):
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            try:
                call()
            except RuntimeError:
                return
        pytest.fail("the receive never took its borrow")

    with nr.sync.Runtime() as runtime:
        submitter, receiver = runtime.create_queue(b"add_one")
        context = object()
        submitter.submit(X, context)
        # A request's context waits in the table until its receive, and the submitter shows the
        # table while it lives.
        while not held(submitter):
            time.sleep(0.001)
        assert not held(receiver)
        assert receiver.recv()[0] is context
        assert not held(submitter)
        assert submitter.close() is True and receiver.close() is True

    # Once the submitter is gone the receiver shows it, except while a blocking receive holds
    # the receiver. (The gate's request never ends, so the receive waits; the pair owns its
    # runtime.)
    submitter, receiver = nr.sync.create_queue(b"gate")
    submitter.submit(X, context)
    del submitter
    assert held(receiver)
    waiting = threading.Thread(target=pytest.raises, args=(TimeoutError, receiver.recv, 1.0))
    waiting.start()
    await_borrow(lambda: receiver.model)
    assert not held(receiver)
    waiting.join()
    assert held(receiver)


def test_a_blocking_receive_excludes_close_and_shared_calls():
    with nr.sync.Runtime() as runtime:
        submitter, receiver = runtime.create_queue(b"add_one")
        errors = []
        waiting = threading.Thread(target=lambda: errors.append(pytest.raises(TimeoutError, receiver.recv, 1.5)))
        waiting.start()
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            try:
                receiver.model
            except RuntimeError as error:
                assert str(error) == "Already mutably borrowed"
                break
        else:
            pytest.fail("the receive never took its borrow")
        for call in (receiver.close, lambda: receiver.__exit__(None, None, None), receiver.recv):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                call()
        for call in (lambda: iter(receiver), receiver.__enter__):
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                call()
        waiting.join()
        assert len(errors) == 1
        assert submitter.close() is True and receiver.close() is True


# Requests of the "gate" host model never end in this process, so no session stops in time.
LATE_CLOSES = """
import asyncio, json, time, warnings
import numpy as np
import velmora.native_runtime as nr

nr._test_support._use_host_models()
x = np.zeros(4, np.uint8)

async def stuck(runtime):
    runner = await runtime.create_runner(b"gate")
    submitter, receiver = await runtime.create_queue(b"gate")
    runner.run(x)
    await submitter.submit(x)
    await asyncio.sleep(0.2)
    return runner, submitter, receiver

async def exit_raising(closable):
    try:
        async with closable:
            raise KeyError("body")
    except KeyError:
        return "body error"

async def main():
    runtime = nr.Runtime()
    _, submitter, receiver = halves = await stuck(runtime)
    closed = await asyncio.gather(*(half.close() for half in halves))
    started = time.monotonic()
    again = [await submitter.close(), await receiver.close()]
    again_secs = time.monotonic() - started
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exits = await asyncio.gather(*(exit_raising(half) for half in await stuck(runtime)))
    print(json.dumps({
        "closed": closed, "again": again, "again_secs": again_secs, "exits": exits,
        "warnings": sorted(str(w.message) for w in caught if w.category is nr.VelmoraRuntimeWarning)}))

asyncio.run(main())
"""


def test_closes_that_run_out_of_time_give_false_and_exits_warn(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), VELMORA_LOG_LEVEL="off",
               XDG_STATE_HOME=str(tmp_path / "state"))
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", LATE_CLOSES], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    # A second close of a queue half gives the first one's result without waiting again.
    assert result.pop("again_secs") < 1
    assert result == {
        "closed": [False, False, False],
        "again": [False, False],
        "exits": ["body error"] * 3,
        "warnings": [f"{name} couldn't be closed in time, skipping..." for name in ("Receiver", "Runner", "Submitter")],
    }
    # Both rounds of closes wait their 3 seconds, the closes of a round side by side.
    assert 6 <= time.monotonic() - started < 30


BLOCKING_LATE_EXITS = """
import json, signal, threading, warnings
import numpy as np
import velmora.native_runtime as nr

support = nr._test_support
support._use_host_models()
x = np.zeros(4, np.uint8)

class Interrupted(Exception):
    pass

def interrupt(*_):
    raise Interrupted

def flagged():
    runtime = nr.sync.Runtime()
    support.next_close_should_fail(runtime)
    return runtime

def exit_each(*closables):
    for closable in closables:
        with closable:
            pass

# A request of each object waits at the gate, which never opens: every close runs late. The
# interrupted run leaves its request there.
runtime = nr.sync.Runtime()
runner = runtime.create_runner(b"gate")
signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 0.1)
try:
    runner.run(x)
except Interrupted:
    pass
submitter, receiver = runtime.create_queue(b"gate")
submitter.submit(x)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("default")
    late = [threading.Thread(target=exit_each, args=closables)
            for closables in [(runner, runner), (submitter, submitter, receiver, receiver)]]
    for thread in late:
        thread.start()
    exit_each(flagged(), flagged())
    for thread in late:
        thread.join()
    warnings.filterwarnings("error", category=nr.VelmoraRuntimeWarning, module="__main__")
    exit_each(flagged())
print(json.dumps([[str(w.message), w.filename, w.lineno] for w in caught if w.category is nr.VelmoraRuntimeWarning]))
"""


def test_each_blocking_exit_warns_explicitly_at_the_with_line(tmp_path):
    # An explicit warning has no registry, so a repeat at the same line is not swallowed, and
    # its module comes from the file name, so a filter on the module "__main__" lets it pass.
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), VELMORA_LOG_LEVEL="off",
               XDG_STATE_HOME=str(tmp_path / "state"))
    done = subprocess.run([sys.executable, "-c", BLOCKING_LATE_EXITS], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    warned = json.loads(done.stdout.splitlines()[-1])
    with_line = BLOCKING_LATE_EXITS.splitlines().index("        with closable:") + 1
    assert {(filename, line) for _, filename, line in warned} == {("<string>", with_line)}
    late = [f"{name} couldn't be closed in time, skipping..." for name in ("Runner", "Submitter", "Receiver")]
    assert sorted(message for message, _, _ in warned) == sorted(
        ["Intentionally raised warning: Runtime couldn't be closed in time, skipping..."] * 3 + late * 2)
