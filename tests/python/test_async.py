"""The asynchronous Runtime and Runner of the top level, the awaitables of the creating calls
and the asyncio bridge, over the runtime core's host test models."""

import asyncio
import gc
import inspect
import os
import pathlib
import sys
import time
import warnings
import weakref

import numpy as np
import pytest

import velmora.native_runtime as nr

support = nr._test_support
ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
REUSED = "cannot reuse already awaited coroutine"


@pytest.fixture(autouse=True)
def host_models(monkeypatch):
    monkeypatch.setenv("PATH", f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")
    support._use_host_models()


def run(coroutine):
    return asyncio.run(coroutine)


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors, as some loop implementations."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


# Outcomes reach a selector loop through its inbox (an eventfd the loop watches), and other
# loops through call_soon_threadsafe: both deliver the same way.
@pytest.fixture(params=["inbox", "call_soon_threadsafe"])
def run_on_loop(request):
    factory = asyncio.new_event_loop if request.param == "inbox" else LoopWithoutReaders

    def run_with(coroutine):
        with asyncio.Runner(loop_factory=factory) as runner:
            result = runner.run(coroutine)
            marker = getattr(runner.get_loop(), "_velmora_inbox", None)
        assert (marker is not False) == (request.param == "inbox")
        return result

    return run_with


def test_classes_signatures_and_registration():
    assert nr.__all__.index("Model") + 1 == nr.__all__.index("Runtime")
    assert nr.__all__.index("Runtime") + 1 == nr.__all__.index("Runner")
    for cls in (nr.Runtime, nr.Runner):
        assert cls.__module__ == "velmora.runtime"
        assert cls is not getattr(nr.sync, cls.__name__)
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
    assert str(inspect.signature(nr.Runtime)) == "(device=None)"
    assert str(inspect.signature(nr.Runtime.create_runner)) == (
        "(self, /, model, *, worker_num=None, batch_size=None, compiler_config=None)")
    assert str(inspect.signature(nr.Runner.run_with)) == "(self, /, output_names, inputs)"
    assert str(inspect.signature(nr.Runner.__aexit__)) == "(self, /, exc_type, exc_value, traceback)"
    assert str(inspect.signature(support.warn_async)) == "()"


def test_end_to_end_with_async_with(run_on_loop):
    async def main():
        async with nr.Runtime() as runtime:
            assert isinstance(runtime, nr.Runtime)
            async with runtime.create_runner(b"add_one") as runner:
                assert isinstance(runner, nr.Runner)
                x = np.array([1, 2, 3, 255], np.uint8)
                before = sys.getrefcount(x)
                y, z = await runner.run([x])
                # The input's buffer view is let go before the awaiting code resumes.
                assert sys.getrefcount(x) == before
                z2, y2 = await runner.run_with(["z", "y"], {"x": x})
                # Several requests of one runner in flight at once.
                many = await asyncio.gather(*(runner.run(np.full(4, n, np.uint8)) for n in range(8)))
                return y, z, z2, y2, many

    y, z, z2, y2, many = run_on_loop(main())
    np.testing.assert_array_equal(y, [2, 3, 4, 0])
    np.testing.assert_array_equal(z, [3, 4, 5, 1])
    np.testing.assert_array_equal(z2, z)
    np.testing.assert_array_equal(y2, y)
    for n, (yn, _) in enumerate(many):
        np.testing.assert_array_equal(yn, np.full(4, n + 1, np.uint8))


def test_conversion_errors_wait_for_the_await_name_errors_do_not():
    async def main():
        async with nr.Runtime() as runtime:
            runner = await runtime.create_runner(b"add_one")
            pending = runner.run([np.zeros(3, np.uint8)])
            with pytest.raises(ValueError, match="^mismatching dimension: expected \\(4,\\)\\) got \\(3,\\)$"):
                await pending
            # A missing output name is raised at the call, even with bad inputs.
            with pytest.raises(ValueError, match="^tensor name not found: w is not part of this model$"):
                runner.run_with(["w"], {"q": 1})
            with pytest.raises(ValueError, match="^tensor name not found: q is not part of this model$"):
                await runner.run_with(["y"], {"q": 1})
            with pytest.raises(nr.VelmoraRuntimeError):
                await (await runtime.create_runner(b"fail")).run([np.zeros(4, np.uint8)])
            # The runner stays usable after failures.
            (y, _) = await runner.run(np.zeros(4, np.uint8))
            np.testing.assert_array_equal(y, np.ones(4, np.uint8))
            assert await runner.close() is True

    run(main())


def test_contextful_future_class_traits():
    async def main():
        async with nr.Runtime() as runtime:
            return type(runtime.create_runner(b"add_one"))  # dropped without being awaited

    cls = run(main())
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("velmora.runtime", "_ContextfulFuture",
                                                                "_ContextfulFuture")
    assert cls.__doc__ is None and cls.__text_signature__ is None
    assert cls.__aenter__.__text_signature__ == "($self)" and cls.__aenter__.__doc__ is None
    assert str(inspect.signature(cls.__aexit__)) == "(self, /, exc_type, exc_value, traceback)"
    assert cls.__aexit__.__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined for _ContextfulFuture$"):
        cls()
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_contextful_future_is_awaited_or_entered_once():
    async def main():
        async with nr.Runtime() as runtime:
            creating = runtime.create_runner(b"add_one")
            assert type(creating).__name__ == "_ContextfulFuture"
            with pytest.raises(RuntimeError, match="^cannot use a non-awaited coroutine as a context manager$"):
                await creating.__aexit__(None, None, None)
            runner = await creating
            with pytest.raises(RuntimeError, match=f"^{REUSED}$"):
                await creating
            # Entering after an await enters the runner's own context manager.
            async with creating as entered:
                assert entered is runner

            failing = runtime.create_runner(b"broken")
            with pytest.raises(nr.VelmoraRuntimeError):
                await failing
            with pytest.raises(RuntimeError, match=f"^{REUSED}$"):
                await failing
            with pytest.raises(RuntimeError, match=f"^{REUSED}$"):
                await failing.__aexit__(None, None, None)

    run(main())


def test_the_result_is_recorded_only_on_an_awaited_future():
    async def main():
        async with nr.Runtime() as runtime:
            entering = runtime.create_runner(b"add_one")
            coroutine = entering.__aenter__()
            record = coroutine.cr_frame.f_locals["set"]
            idle = runtime.create_runner(b"add_one")  # dropped without being awaited
            stopped = r"^assertion failed: matches!\(fut\.state, State::Awaiting\)$"
            with pytest.raises(BaseException, match=stopped) as raised:
                record(idle, None)
            assert type(raised.value).__name__ == "FatalError"
            runner = await coroutine
            await runner.__aexit__(None, None, None)

    run(main())


def test_a_bad_model_is_refused_at_the_call():
    async def main():
        async with nr.Runtime() as runtime:
            with pytest.raises(TypeError):
                runtime.create_runner(1.5)

    run(main())


def test_calls_outside_a_running_loop_raise_before_starting():
    runtime = nr.Runtime()
    with pytest.raises(RuntimeError, match="no running event loop"):
        runtime.close()

    async def close():
        return await runtime.close()

    assert run(close()) is True


def test_a_cancelled_future_gets_no_result(run_on_loop):
    async def main():
        loop = asyncio.get_running_loop()
        errors = []
        loop.set_exception_handler(lambda _, context: errors.append(context))
        async with nr.Runtime() as runtime:
            runner = await runtime.create_runner(b"add_one")
            pending = runner.run(np.zeros(4, np.uint8))
            pending.cancel()
            await asyncio.sleep(0.2)
            assert pending.cancelled()
            # A task awaiting a run is cancelled through it.
            task = asyncio.ensure_future(runner.run(np.zeros(4, np.uint8)))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await asyncio.sleep(0.2)
        return errors

    assert run_on_loop(main()) == []


def test_native_warnings_and_errors_reach_the_awaiting_code(run_on_loop):
    async def main():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            line = inspect.currentframe().f_lineno + 1
            assert await support.warn_async() is None
        (warning,) = caught
        assert warning.category is nr.VelmoraRuntimeWarning
        assert str(warning.message) == support.WARNING_MSG
        assert (warning.filename, warning.lineno) == (__file__, line)
        with warnings.catch_warnings():
            warnings.simplefilter("error", nr.VelmoraRuntimeWarning)
            with pytest.raises(nr.VelmoraRuntimeWarning):
                await support.warn_async()
        with pytest.raises(nr.VelmoraRuntimeError, match=f"^{support.ERROR_MSG}$"):
            await support.error_async()

    run_on_loop(main())


def test_a_close_made_to_fail_and_the_exit_warning():
    async def main():
        runtime = nr.Runtime()
        support.next_close_should_fail(runtime)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert await runtime.close() is False
        assert await runtime.close() is True
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            async with nr.Runtime() as flagged:
                support.next_close_should_fail(flagged)
        assert [str(w.message) for w in caught] == [
            "Intentionally raised warning: Runtime couldn't be closed in time, skipping..."]
        with pytest.raises(ZeroDivisionError):
            async with nr.Runtime():
                1 / 0

    run(main())


def test_loops_that_come_and_go_leave_no_descriptors_behind():
    async def once():
        async with nr.Runtime() as runtime:
            async with runtime.create_runner(b"add_one") as runner:
                (y, _) = await runner.run(np.zeros(4, np.uint8))
                return y

    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    np.testing.assert_array_equal(run(once()), np.ones(4, np.uint8))
    before = open_descriptors()
    for _ in range(20):
        run(once())
    assert open_descriptors() - before < 5


# A completion that comes after its loop was closed never runs: it goes with the loop's inbox,
# and with it the references to the loop and its future.
def test_a_completion_for_a_closed_loop_is_reported_and_dropped(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: reported.append(
        (type(unraisable.exc_value).__name__, str(unraisable.exc_value), unraisable.object)))
    first = asyncio.new_event_loop()

    async def receive_later():
        submitter, receiver = await nr.create_queue(b"add_one")
        return submitter, receiver, receiver.recv()

    submitter, receiver, pending = first.run_until_complete(receive_later())
    first.close()

    async def complete_it():
        await submitter.submit(np.zeros(4, np.uint8), 1)
        await asyncio.sleep(0.5)
        assert not pending.done()
        await submitter.close()
        await receiver.close()

    run(complete_it())
    assert reported == [("RuntimeError", "Event loop is closed",
                         "velmora.runtime: delivering the result of a native future")]
    closed = weakref.ref(first)
    del first, pending
    gc.collect()
    assert closed() is None


# A loop dropped without being closed, whose inbox holds an outcome it never ran, is collected
# as one holding callbacks in its own queue is; the request that the receive had taken for it
# goes back to the receiver. Its inbox was a cycle the collector could not see: the loop, and
# the request with it, stayed for good.
def test_a_loop_dropped_unclosed_with_an_outcome_it_never_ran_is_collected():
    async def make_queue():
        return await nr.create_queue(b"add_one")

    submitter, receiver = run(make_queue())
    loop = asyncio.new_event_loop()

    async def receive_later():
        return receiver.recv()

    loop.run_until_complete(receive_later())
    dropped = weakref.ref(loop)
    del loop

    async def submit_and_receive_again():
        await submitter.submit(np.zeros(4, np.uint8), "first")
        deadline = time.monotonic() + 10
        while dropped() is not None and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
            gc.collect()
        assert dropped() is None
        (context, (y, _)) = await asyncio.wait_for(receiver.recv(), 10)
        assert context == "first"
        np.testing.assert_array_equal(y, np.ones(4, np.uint8))
        await submitter.close()
        await receiver.close()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        run(submit_and_receive_again())
