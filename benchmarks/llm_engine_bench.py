"""`NativeLLMEngine.generate` from Python on the unpaced mock backend (its toy model): 128
greedy prompts of 8 tokens, 16 tokens each, beside the same requests made natively on the same
engine in the same run (the prompts built and the outputs counted in C++, no Python object read
or made), best of 5 each, alternating. The difference is the Python face's overhead: prompt
and sampling-parameter reading and the output objects. Goal: within 1.1x of the native run."""

import os
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

from baseline_support.timing import QUICK
from velmora.native_runtime import _test_support as hooks
from velmora.native_runtime import llm

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import llm_fixtures as fx  # noqa: E402

ROWS = 8 if QUICK else 128
WIDTH = 8
TOKENS = 4 if QUICK else 16


class Environment:
    def setenv(self, name, value):
        os.environ[name] = value


def seconds(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        fx.setup_mock(Path(tmp), Environment())
        engine = llm.NativeLLMEngine(**fx.engine_arguments(
            scheduler_config=fx.scheduler_config(max_processing_samples=ROWS)))
        prompts = SimpleNamespace(input_ids=[[1 + (r + c) % 60 for c in range(WIDTH)] for r in range(ROWS)],
                                  attention_mask=[[1] * WIDTH for _ in range(ROWS)])
        params = fx.sampling(max_tokens=TOKENS)

        def from_python():
            outputs = engine.generate(prompts, params)
            return sum(len(output.outputs[0].token_ids) for output in outputs)

        assert from_python() == hooks._llm_engine_native_generate(engine, ROWS, WIDTH, TOKENS) == ROWS * TOKENS
        mine = baseline = float("inf")
        for _ in range(1 if QUICK else 5):
            mine = min(mine, seconds(from_python) * 1e3)
            baseline = min(baseline, seconds(lambda: hooks._llm_engine_native_generate(engine, ROWS, WIDTH, TOKENS))
                           * 1e3)
        del engine
    print(f"generate: {ROWS} prompts of {WIDTH} tokens, {TOKENS} greedy tokens each, on the unpaced mock")
    print(f"from Python {mine:8.1f} ms   native requests on the same engine {baseline:8.1f} ms"
          f"   {mine / baseline:5.2f}x its time (goal: at most 1.1x)")


if __name__ == "__main__":
    main()
