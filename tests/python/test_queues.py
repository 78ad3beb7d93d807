"""Queue pairs (Submitter and Receiver) of both flavours, their contexts, and the module's own
create_runner and create_queue, over the runtime core's host test models."""

import asyncio
import gc
import inspect
import math
import os
import pathlib
import signal
import threading
import time
import weakref

import numpy as np
import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
X = np.array([1, 2, 3, 4], np.uint8)


@pytest.fixture(autouse=True)
def host_models(monkeypatch):
    monkeypatch.setenv("PATH", f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")
    nr._test_support._use_host_models()


def outputs_of(x):
    return [x + 1, x + 2]


def assert_item(item, context, x):
    got_context, outputs = item
    assert got_context is context
    for got, want in zip(outputs, outputs_of(x)):
        np.testing.assert_array_equal(got, want)


def test_classes_functions_and_signatures():
    for name in ("Submitter", "Receiver"):
        asynchronous, blocking = getattr(nr, name), getattr(nr.sync, name)
        assert (asynchronous.__module__, blocking.__module__) == ("velmora.runtime", "velmora.runtime.sync")
        with pytest.raises(TypeError):
            type("Derived", (asynchronous,), {})
        type("Derived", (blocking,), {})
        with pytest.raises(TypeError):
            blocking()
    assert str(inspect.signature(nr.sync.Receiver.recv)) == "(self, /, timeout=None)"
    assert str(inspect.signature(nr.Submitter.submit)) == "(self, /, inputs, context=None)"
    for module in (nr, nr.sync):
        assert str(inspect.signature(module.create_queue)) == (
            "(model, *, device=None, worker_num=None, batch_size=None, input_queue_size=None, "
            "output_queue_size=None, compiler_config=None)")
        assert str(inspect.signature(module.create_runner)) == (
            "(model, *, device=None, worker_num=None, batch_size=None, compiler_config=None)")
    assert nr.__all__[nr.__all__.index("Runtime"):nr.__all__.index("sync")] == [
        "Runtime", "Runner", "Submitter", "Receiver", "create_runner", "create_queue"]


def test_blocking_pair_contexts_timeouts_and_close():
    with nr.sync.Runtime() as runtime:
        pair = runtime.create_queue(b"add_one")
        with pair as entered:
            assert entered is pair
            submitter, receiver = pair
            context = object()
            submitter.submit([X], context=context)
            submitter.submit(X)
            assert_item(receiver.recv(), context, X)
            assert_item(receiver.recv(timeout=-0.0 + 5), None, X)
            with pytest.raises(TimeoutError, match="^Receiver has been timed out$"):
                receiver.recv(timeout=0)
            submitter.submit(X, "late")
            assert_item(receiver.recv(timeout=5), "late", X)
            for bad in (-1, math.nan, math.inf, 2.0**64):
                with pytest.raises(ValueError, match="^`timeout` should not be negative or non-finite$"):
                    receiver.recv(timeout=bad)
            for bad, kind in (("1", "str"), ([1], "list")):
                with pytest.raises(TypeError, match=f"^argument 'timeout': must be real number, not {kind}$"):
                    receiver.recv(bad)
            with pytest.raises(ValueError, match="^mismatching dimension"):
                submitter.submit([X[:3]])
        assert submitter.close() is True and receiver.close() is True
        with pytest.raises(nr.VelmoraRuntimeError, match="^Submitter has been closed$"):
            submitter.submit(X)
        with pytest.raises(nr.VelmoraRuntimeError, match="^Receiver has been closed$"):
            receiver.recv()
        assert list(receiver) == []


def test_a_closed_runtime_ends_the_queue_while_its_submitter_stays_open():
    # A receive waiting in another thread, and one made later: each ends once the stopped
    # session's outputs are taken, instead of waiting for a submitter that nobody closes.
    runtime = nr.sync.Runtime()
    submitter, receiver = runtime.create_queue(b"add_one")
    submitter.submit(X, "first")
    assert_item(receiver.recv(timeout=5), "first", X)
    waiting = []
    thread = threading.Thread(target=lambda: waiting.append(pytest.raises(nr.VelmoraRuntimeError, receiver.recv, 10)))
    thread.start()
    assert runtime.close() is True
    thread.join()
    assert len(waiting) == 1 and str(waiting[0].value) == "Receiver has been closed"
    with pytest.raises(nr.VelmoraRuntimeError, match="^session has been already terminated$"):
        submitter.submit(X)

    async def main():
        async with nr.Runtime() as asynchronous:
            submitter, receiver = await asynchronous.create_queue(b"add_one")
            await submitter.submit(X, "buffered")
        assert_item(await asyncio.wait_for(receiver.recv(), 10), "buffered", X)
        with pytest.raises(nr.VelmoraRuntimeError, match="^Receiver has been closed$"):
            await asyncio.wait_for(receiver.recv(), 10)

    asyncio.run(main())


def test_a_ready_request_wins_a_zero_timeout():
    with nr.sync.Runtime() as runtime:
        submitter, receiver = runtime.create_queue(b"add_one", input_queue_size=4)
        for n in range(3):
            submitter.submit(X, n)
        received = [receiver.recv(timeout=5)]
        while len(received) < 3:
            try:
                received.append(receiver.recv(timeout=0))
            except TimeoutError:
                pass
        assert sorted(context for context, _ in received) == [0, 1, 2]
        for (context, outputs) in received:
            np.testing.assert_array_equal(outputs[0], X + 1)


def test_closing_a_receiver_whose_outputs_were_not_taken_closes_in_time():
    # The output queue holds one request's outputs and the next request waits to hand its own
    # over; nobody will receive them once the receiver closes.
    with nr.sync.Runtime() as runtime:
        submitter, receiver = runtime.create_queue(b"add_one", input_queue_size=2, output_queue_size=1)
        for n in range(4):
            submitter.submit(X, n)
        assert_item(receiver.recv(timeout=5), 0, X)
        assert receiver.close() is True
        assert submitter.close() is True


def test_asynchronous_pair_iteration_and_deferred_errors():
    async def main():
        async with nr.Runtime() as runtime:
            async with runtime.create_queue(b"add_one") as (submitter, receiver):
                pending = submitter.submit([X[:3]], "never")
                with pytest.raises(ValueError, match="^mismatching dimension"):
                    await pending
                for n in range(3):
                    assert await submitter.submit(X + n, n) is None
                received = []
                async for context, outputs in receiver:
                    received.append(context)
                    np.testing.assert_array_equal(outputs[0], X + context + 1)
                    if len(received) == 3:
                        break
                assert sorted(received) == [0, 1, 2]
            assert await receiver.close() is True
            with pytest.raises(nr.VelmoraRuntimeError, match="^Receiver has been closed$"):
                await receiver.recv()
            assert [item async for item in receiver] == []
            with pytest.raises(nr.VelmoraRuntimeError, match="^Submitter has been closed$"):
                await submitter.submit(X)

    asyncio.run(main())


def test_an_asynchronous_close_ends_a_waiting_receive():
    # The receive waits for a request that nobody submits; the close stops the session instead
    # of waiting for the receive, which then ends as a receive after the close does.
    async def main():
        async with nr.Runtime() as runtime:
            submitter, receiver = await runtime.create_queue(b"add_one")
            await submitter.submit(X, "taken")
            assert_item(await receiver.recv(), "taken", X)
            waiting = asyncio.ensure_future(receiver.recv())
            await asyncio.sleep(0.1)
            assert await asyncio.wait_for(receiver.close(), 10) is True
            with pytest.raises(nr.VelmoraRuntimeError, match="^Receiver has been closed$"):
                await asyncio.wait_for(waiting, 10)
            assert await receiver.close() is True
            with pytest.raises(nr.VelmoraRuntimeError, match="^session has been already terminated$"):
                await submitter.submit(X)
            await submitter.close()

    asyncio.run(main())


def test_contexts_are_released_once_received_and_cycles_are_collected():
    class Context:
        pass

    with nr.sync.Runtime() as runtime:
        submitter, receiver = runtime.create_queue(b"add_one")
        context = Context()
        watch = weakref.ref(context)
        submitter.submit(X, context)
        receiver.recv()
        del context
        assert watch() is None

        cyclic = Context()
        cyclic.submitter = submitter
        watch = weakref.ref(cyclic)
        submitter.submit(X, cyclic)
        del cyclic, submitter, receiver
        gc.collect()
        assert watch() is None


class Context:
    pass


def held(watches):
    gc.collect()
    return sum(watch() is not None for watch in watches)


@pytest.mark.parametrize("flavour", ["sync", "async"])
def test_a_received_failure_releases_its_context(flavour):
    # A received failure takes its request's context out of the table, as received outputs do.
    watches = []

    def submitted():
        context = Context()
        watches.append(weakref.ref(context))
        return context

    async def main():
        async with nr.Runtime() as runtime:
            async with runtime.create_queue(b"fail") as (submitter, receiver):
                for _ in range(3):
                    await submitter.submit(X, submitted())
                    with pytest.raises(nr.VelmoraRuntimeError, match="^runtime error: All NPU device is busy"):
                        await receiver.recv()
                assert held(watches) == 0

    if flavour == "async":
        asyncio.run(main())
        return
    with nr.sync.Runtime() as runtime:
        submitter, receiver = runtime.create_queue(b"fail")
        for _ in range(3):
            submitter.submit(X, submitted())
            with pytest.raises(nr.VelmoraRuntimeError, match="^runtime error: All NPU device is busy: npu0pe0$"):
                receiver.recv(timeout=5)
        assert held(watches) == 0


def test_refused_and_cancelled_submissions_release_their_contexts():
    # Only a request that was sent keeps its context in the table.
    with nr.sync.Runtime() as runtime:
        submitter, receiver = runtime.create_queue(b"add_one")
        assert receiver.close() is True
        context = Context()
        watches = [weakref.ref(context)]
        with pytest.raises(nr.VelmoraRuntimeError, match="^session has been already terminated$"):
            submitter.submit(X, context)
        del context
        assert held(watches) == 0

    async def cancelled_while_waiting_for_room():
        async with nr.Runtime() as runtime:
            submitter, receiver = await runtime.create_queue(b"add_one", input_queue_size=1, output_queue_size=1)
            # With nothing received, four requests fill the queues and the one worker; later
            # submissions wait for room.
            for n in range(4):
                await submitter.submit(X, n)
            watches, waiting = [], []
            for _ in range(3):
                context = Context()
                watches.append(weakref.ref(context))
                waiting.append(submitter.submit(X, context))
            del context
            await asyncio.sleep(0.05)
            assert not any(submission.done() for submission in waiting)
            for submission in waiting:
                submission.cancel()
            await asyncio.gather(*waiting, return_exceptions=True)
            del waiting
            # The cancelled native submissions end on the runtime's threads, which give their
            # contexts back under the interpreter lock once the loop lets go of it.
            deadline = time.monotonic() + 5
            while held(watches) and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            assert held(watches) == 0
            for n in range(4, 8):
                assert_item(await receiver.recv(), n - 4, X)
                await submitter.submit(X, n)
            assert sorted([(await receiver.recv())[0] for _ in range(4)]) == [4, 5, 6, 7]

    asyncio.run(cancelled_while_waiting_for_room())


@pytest.mark.parametrize("flavour", ["sync", "async", "legacy"])
@pytest.mark.parametrize("held", ["pair", "submitter", "receiver"])
def test_a_context_holding_its_pair_is_collected_with_it(flavour, held):
    # The table's one reference to the context is shown to the collector once, whichever
    # halves the context holds. (Each pair owns its runtime.)
    class Context:
        pass

    async def submitted_async():
        submitter, receiver = await nr.create_queue(b"add_one")
        await submitter.submit(X, context)
        return submitter, receiver

    context = Context()
    watch = weakref.ref(context)
    if flavour == "async":
        submitter, receiver = asyncio.run(submitted_async())
    else:
        submitter, receiver = (nr.sync.create_queue if flavour == "sync" else nr.session.create_async)(b"add_one")
        submitter.submit(X, context)
    context.halves = {"pair": (submitter, receiver), "submitter": (submitter,), "receiver": (receiver,)}[held]
    del context, submitter, receiver
    gc.collect()
    assert watch() is None


def test_a_request_taken_by_a_cancelled_receive_goes_to_the_next_one():
    async def main():
        submitter, receiver = await nr.create_queue(b"add_one")
        # The first receive takes the request and is cancelled before its result is set; the
        # second is already waiting when the request is handed back.
        for n in range(30):
            await submitter.submit(X, n)
            await asyncio.sleep(0.005)
            first = receiver.recv()
            first.cancel()
            assert_item(await asyncio.wait_for(receiver.recv(), 5), n, X)
        # Bounds shorter than a receive: each request still arrives once.
        for n in range(300):
            await submitter.submit(X, n)
        got = []
        deadline = asyncio.get_running_loop().time() + 20
        while len(got) < 300 and asyncio.get_running_loop().time() < deadline:
            try:
                got.append((await asyncio.wait_for(receiver.recv(), 0.0001))[0])
            except asyncio.TimeoutError:
                pass
        assert sorted(got) == list(range(300))
        assert await receiver.close() is True

    asyncio.run(main())


class Handled(Exception):
    pass


@pytest.mark.parametrize("call", [
    lambda queue, runner: runner.run([X]),
    lambda queue, runner: queue[0].submit([X], "from the handler"),
    lambda queue, runner: nr.sync.Runtime(),
], ids=["run", "submit", "runtime"])
def test_a_blocking_call_from_a_signal_handler_during_a_blocking_receive_is_refused(call):
    # The handler runs at the receive's signal check, while the receive's task waits on this
    # thread's own event loop: a second blocking call there is refused with a RuntimeError, the
    # receive ends with what the handler raised, and the queue and the runner serve on.
    queue = nr.sync.create_queue(b"add_one")
    runner = nr.sync.create_runner(b"add_one")
    refused = []

    def handler(signum, frame):
        try:
            call(queue, runner)
        except RuntimeError as error:
            refused.append(str(error))
        raise Handled

    former = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Handled):
            queue[1].recv(timeout=10)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, former)
    assert refused == [
        "a signal handler that runs while a blocking call of velmora.native_runtime waits on this thread cannot make "
        "another one on it; let the handler raise or set a flag, or make the call from another thread"]
    queue[0].submit([X], "after")
    assert_item(queue[1].recv(timeout=5), "after", X)
    np.testing.assert_array_equal(runner.run([X])[0], X + 1)
    assert (queue[0].close(), queue[1].close(), runner.close()) == (True, True, True)


def test_module_functions_own_their_runtime():
    runner = nr.sync.create_runner(b"add_one")
    np.testing.assert_array_equal(runner.run(X)[0], X + 1)
    assert runner.close() is True
    submitter, receiver = nr.sync.create_queue(b"add_one", output_queue_size=2)
    submitter.submit(X, "c")
    assert_item(receiver.recv(), "c", X)
    assert receiver.close() is True
    for create in (nr.sync.create_runner, nr.create_runner):
        with pytest.raises(TypeError, match="^model: expected a path or a sequence of byte values, got float$"):
            create(3.5)
        with pytest.raises(TypeError):
            create(b"add_one", worker_num=-1)
    with pytest.raises(nr.VelmoraRuntimeError):
        nr.sync.create_runner(b"broken")

    async def main():
        async with nr.create_runner(b"add_one") as runner:
            np.testing.assert_array_equal((await runner.run(X))[1], X + 2)
        async with nr.create_queue(b"add_one") as pair:
            assert [type(half) for half in pair] == [nr.Submitter, nr.Receiver]
            await pair[0].submit(X)
            assert_item(await pair[1].recv(), None, X)
        with pytest.raises(nr.VelmoraRuntimeError):
            await nr.create_runner(b"broken")

    asyncio.run(main())
