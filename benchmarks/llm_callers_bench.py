"""128 greedy callers of one engine on the unpaced mock backend (no cost model, no toy model: it
writes a zero logits row with one hot token), made natively on the engine (no Python object read
or made), beside a numpy loop that does per step what the engine's host side must: the argmax
over the [128, V] logits and the next decode inputs of the 128 rows (token, mask, position,
cached and new KV blocks). A decode step's figures are the difference of a run of TOKENS tokens
and a run of one token (the prefills and the set-up cancel), over TOKENS - 1 steps, the median
over REPEATS such pairs (a minimum would take the pair whose short run was slowest): wall and
process CPU time per step, and tokens per second. Goal: the engine's wall time per step within
1.5x of the numpy loop's."""

import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

# The process CPU time counts every thread: BLAS threads that spin idle would count too.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from baseline_support.timing import QUICK  # noqa: E402
from velmora.native_runtime import _test_support as hooks  # noqa: E402
from velmora.native_runtime import llm  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import llm_fixtures as fx  # noqa: E402
import llm_toy_model as toy  # noqa: E402

ROWS = 128
WIDTH = 8
ATTENTION = 64
VOCAB = 8192
TOKENS = 4 if QUICK else 48
REPEATS = 1 if QUICK else 15


def timed(call):
    """(wall seconds, process CPU seconds) of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    call()
    return time.perf_counter() - wall, time.process_time() - cpu


def engine_step(engine):
    """The median (wall, CPU) seconds per decode step over REPEATS pairs of runs."""
    def run(tokens):
        assert hooks._llm_engine_native_generate(engine, ROWS, WIDTH, tokens) == ROWS * tokens
    walls, cpus = [], []
    for _ in range(REPEATS):
        long_wall, long_cpu = timed(lambda: run(TOKENS))
        short_wall, short_cpu = timed(lambda: run(1))
        walls.append((long_wall - short_wall) / (TOKENS - 1))
        cpus.append((long_cpu - short_cpu) / (TOKENS - 1))
    return statistics.median(walls), statistics.median(cpus)


def numpy_steps(logits):
    """TOKENS - 1 decode steps by hand: argmax, then the rows' inputs written in place."""
    cached = ATTENTION - 1
    ids = np.zeros((ROWS, 1), np.int32)
    mask = np.zeros((ROWS, ATTENTION), np.bool_)
    positions = np.zeros((ROWS, 1), np.int32)
    past = np.zeros((ROWS, cached), np.int32)
    new = np.zeros((ROWS, 1), np.int32)
    history = np.zeros((ROWS, WIDTH + TOKENS), np.int32)
    history[:, :WIDTH] = np.arange(ROWS * WIDTH, dtype=np.int32).reshape(ROWS, WIDTH) + 1
    next_block = ROWS * WIDTH + 1
    for step in range(TOKENS - 1):
        known = WIDTH + step
        ids[:, 0] = np.argmax(logits, axis=1)
        mask[:, :known] = True
        mask[:, known:cached] = False
        mask[:, cached] = True
        positions[:, 0] = known
        past[:, :known] = history[:, :known]
        past[:, known:] = 0
        new[:, 0] = np.arange(next_block, next_block + ROWS, dtype=np.int32)
        next_block += ROWS
        history[:, known] = new[:, 0]
    return ids


def numpy_step():
    logits = np.zeros((ROWS, VOCAB), np.float32)
    logits[:, 42] = 1.0
    walls, cpus = [], []
    for _ in range(REPEATS):
        wall, cpu = timed(lambda: numpy_steps(logits))
        walls.append(wall / (TOKENS - 1))
        cpus.append(cpu / (TOKENS - 1))
    return statistics.median(walls), statistics.median(cpus)


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        meta = Path(tmp) / "meta.json"
        meta.write_text(json.dumps({"beam_width": 1, "dma_throughput_per_pe": 163, "eos_token_id": 1,
                                    "token_generating_strategy": "Infinite"}))
        os.environ["MOCK_ENGINE_META_PATH"] = str(meta)
        engine = llm.NativeLLMEngine(**fx.engine_arguments(
            pipelines_with_metadata=toy.toy_pipelines(ROWS, ATTENTION, VOCAB),
            scheduler_config=fx.scheduler_config(max_processing_samples=ROWS)))
        mine = engine_step(engine)
        del engine
    baseline = numpy_step()
    print(f"{ROWS} greedy callers on the unpaced mock, prompts of {WIDTH}, {TOKENS} tokens, vocabulary {VOCAB}:"
          " per decode step")
    print(f"engine {mine[0] * 1e6:8.1f} us wall {mine[1] * 1e6:8.1f} us CPU {ROWS / mine[0]:10.0f} tokens/s   "
          f"numpy loop {baseline[0] * 1e6:8.1f} us wall {baseline[1] * 1e6:8.1f} us CPU {ROWS / baseline[0]:10.0f}"
          f" tokens/s   {mine[0] / baseline[0]:5.2f}x its wall time (goal: at most 1.5x)")


if __name__ == "__main__":
    main()
