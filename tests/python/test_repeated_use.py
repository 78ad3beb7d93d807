"""What a long-lived process keeps across cycles of use: objects made and closed again and again,
and requests served one after another, leave no native memory behind them."""

import ctypes
import gc
import os
import pathlib

import pytest

import velmora.native_runtime as nr
from velmora.native_runtime import llm

import llm_fixtures as fx

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                      "fsmblks", "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo


def native_heap():
    """Bytes handed out by malloc and not yet freed, after Python's own cycles are gone."""
    gc.collect()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def heap_growth(cycle, warm_up, cycles):
    for _ in range(warm_up):
        cycle()
    before = native_heap()
    for _ in range(cycles):
        cycle()
    return native_heap() - before


@pytest.fixture(autouse=True)
def host_models(monkeypatch):
    monkeypatch.setenv("PATH", f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")
    nr._test_support._use_host_models()


def test_runners_and_queues_closed_in_one_runtime_leave_it_as_it_was():
    # Each closed session once left about 1.5 KB in its runtime's driver, for good: 600 KB here.
    # What stays now is the allocator settling, well below the bound.
    with nr.sync.Runtime() as runtime:
        def cycle():
            runtime.create_runner(b"add_one").close()
            submitter, receiver = runtime.create_queue(b"add_one")
            submitter.close()
            receiver.close()
        assert heap_growth(cycle, warm_up=300, cycles=200) < 200_000


def test_an_engine_serving_request_after_request_keeps_nothing_of_those_served(tmp_path, monkeypatch):
    # Every forward pass once left its task's end in the scheduler loop until the engine went
    # away: about 3 KB a request of 60 tokens, near 700 KB here.
    fx.setup_mock(tmp_path, monkeypatch)
    engine = llm.NativeLLMEngine(**fx.engine_arguments())

    def cycle():
        engine.generate(fx.inputs([3, 5, 7]), fx.sampling(max_tokens=60))
    assert heap_growth(cycle, warm_up=100, cycles=200) < 150_000
