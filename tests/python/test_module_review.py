"""The module's creating calls and runtimes seen from Python: keyword checks at the call,
and the behaviours of the module face that other suites do not reach."""

import asyncio
import decimal
import os
import pathlib

import numpy as np
import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
BRIDGE = BUILD / "platform" / "compiler-bridge" / "bin"


@pytest.fixture(autouse=True)
def host_models(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", f"{BRIDGE}:{os.environ.get('PATH', '')}")
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    nr._test_support._use_host_models()


class Two:
    def __index__(self):
        return 2


@pytest.mark.parametrize("keyword, value, reason", [
    ("worker_num", -1, "can't convert negative int to unsigned"),
    ("worker_num", "1", "'str' object cannot be interpreted as an integer"),
    ("batch_size", 2.0, "'float' object cannot be interpreted as an integer"),
    ("batch_size", np.float32(2), "'numpy.float32' object cannot be interpreted as an integer"),
    ("input_queue_size", decimal.Decimal("1.5"), "'decimal.Decimal' object cannot be interpreted as an integer"),
    ("output_queue_size", 2**32, "int too big to convert"),
])
def test_a_size_keyword_is_an_integer_through_its_index_or_an_argument_error(monkeypatch, keyword, value, reason):
    queue_only = keyword.endswith("queue_size")
    blocking = nr.sync.Runtime()
    runtimes = [blocking, nr.Runtime()]
    # Without a compiler no runtime can be made: the module's functions check first.
    monkeypatch.setenv("PATH", "")
    calls = [runtime.create_queue for runtime in runtimes] + [nr.create_queue, nr.sync.create_queue]
    if not queue_only:
        calls += [runtime.create_runner for runtime in runtimes] + [nr.create_runner, nr.sync.create_runner]
    for call in calls:
        with pytest.raises(TypeError) as caught:
            call(b"add_one", **{keyword: value})
        assert str(caught.value) == f"argument '{keyword}': {reason}"
    monkeypatch.undo()
    assert blocking.close() is True


def test_index_objects_and_numpy_integers_are_sizes():
    runner = nr.sync.create_runner(b"add_one", worker_num=Two(), batch_size=np.int64(1))
    assert runner.close() is True
    submitter, receiver = nr.sync.Runtime().create_queue(b"add_one", input_queue_size=Two(), output_queue_size=np.uint8(3))
    submitter.close()
    assert receiver.close() is True


def test_a_model_path_is_the_file_systems_name_and_a_nul_inside_is_refused(tmp_path):
    # A file name that is not UTF-8 reaches Python with lone surrogates; they stand for its bytes.
    model = os.path.join(os.fsencode(tmp_path), b"model\xff")
    with open(model, "wb") as file:
        file.write(b"add_one")
    assert nr.sync.create_runner(os.fsdecode(model)).close() is True
    runtime = nr.sync.Runtime()
    named = tmp_path / "add_one"
    named.write_bytes(b"add_one")
    # The text before the NUL names a model that exists: it must not be the one opened.
    for call in (runtime.create_runner, nr.Runtime().create_queue, nr.sync.create_queue, nr.create_runner):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call(f"{named}\0.other")
    assert runtime.close() is True


class Half:
    """Records the context-manager calls that a queue pair's tuple makes on its elements."""

    def __init__(self, name, calls):
        self.name, self.calls = name, calls

    def __enter__(self):
        self.calls.append(("enter", self.name))

    def __exit__(self, *exc):
        self.calls.append(("exit", self.name, exc[0]))

    async def __aenter__(self):
        self.calls.append(("aenter", self.name))
        return self.name

    async def __aexit__(self, *exc):
        self.calls.append(("aexit", self.name, exc[0]))


def test_the_pair_tuples_enter_and_leave_their_halves_in_order():
    pair = nr.sync.create_queue(b"add_one")
    assert isinstance(pair, tuple) and [type(half) for half in pair] == [nr.sync.Submitter, nr.sync.Receiver]
    with pair as entered:
        assert entered is pair
    calls = []
    with pytest.raises(KeyError):
        with type(pair)((Half("s", calls), Half("r", calls))):
            raise KeyError
    # The halves are not entered; both are left, the submitter first, and the error goes on.
    assert calls == [("exit", "s", KeyError), ("exit", "r", KeyError)]

    async def main():
        pair = await nr.create_queue(b"add_one")
        async with pair as entered:
            assert entered == list(pair)
        calls.clear()
        with pytest.raises(KeyError):
            async with type(pair)((Half("s", calls), Half("r", calls))) as names:
                assert names == ["s", "r"]
                raise KeyError
        assert calls == [("aenter", "s"), ("aenter", "r"), ("aexit", "s", KeyError), ("aexit", "r", KeyError)]

    asyncio.run(main())
