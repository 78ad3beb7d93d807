"""`NativeLLMEngine.generate`, each row beside its baseline in the same run, best of 5 each,
alternating.

- On the unpaced mock backend (its toy model): 128 greedy prompts of 8 tokens, 16 tokens each,
  from Python beside the same requests made natively on the same engine (the prompts built and
  the outputs counted in C++, no Python object read or made). The difference is the Python
  face's overhead: prompt and sampling-parameter reading and the output objects. Goal: within
  1.1x of the native run.
- On the NPU backend over an emulated card (the bigram model of tests/python/llm_bigram.py):
  8 prompts, 32 greedy tokens each, beside as many runs of the same segments, one after
  another, as the generation made (the forward pass alone: no scheduler, no sampling). The
  difference is the engine's own cost around the card's runs. Goal: within 1.2x. The card
  part runs in a child interpreter, which finds the emulator's libraries on its library path."""

import os
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

from baseline_support.emulated_card import run_child_on_card
from baseline_support.timing import QUICK
from velmora.native_runtime import _test_support as hooks
from velmora.native_runtime import llm

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import llm_bigram as bigram  # noqa: E402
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


def mock_row() -> None:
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


CARD_ROWS = 8
CARD_TOKENS = 4 if QUICK else 32


def card_row() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        bigram.write_model(tmp)
        tokenizer = bigram.fast_tokenizer(Path(tmp) / "tokenizer.json")
        words = bigram.WORDS
        encoded = tokenizer([" ".join(words[(r * 7 + k) % len(words)] for k in range(1 + r % 5))
                             for r in range(CARD_ROWS)], padding=True)
        prompts = SimpleNamespace(input_ids=encoded["input_ids"], attention_mask=encoded["attention_mask"])
        engine = llm.NativeLLMEngine(**bigram.engine_arguments(
            bigram.pipelines(Path(tmp) / "bigram.safetensors", hooks.compiled_ir)))
        # Every row runs its whole length: no end-of-sequence token before it.
        params = SimpleNamespace(**{**vars(bigram.sampling(CARD_TOKENS)), "min_tokens": CARD_TOKENS})

        def run_counts():
            return {pipeline: runs for pipeline, (_, runs) in hooks._llm_engine_npu_segments(engine).items()}

        def generate():
            outputs = engine.generate(prompts, params)
            assert sum(len(output.outputs[0].token_ids) for output in outputs) == CARD_ROWS * CARD_TOKENS

        before = run_counts()
        generate()
        runs = {pipeline: count - before[pipeline] for pipeline, count in run_counts().items()}

        def raw_runs():
            for pipeline, count in runs.items():
                hooks._llm_engine_segment_runs(engine, pipeline, count)

        raw_runs()
        mine = baseline = float("inf")
        for _ in range(1 if QUICK else 5):
            mine = min(mine, seconds(generate) * 1e3)
            baseline = min(baseline, seconds(raw_runs) * 1e3)
        del engine
    print(f"generate: {CARD_ROWS} prompts, {CARD_TOKENS} greedy tokens each, on the emulated card "
          f"({sum(runs.values())} segment runs: {runs})")
    print(f"generate {mine:8.1f} ms   the same segment runs alone {baseline:8.1f} ms"
          f"   {mine / baseline:5.2f}x their time (goal: at most 1.2x)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--card"]:
        card_row()
    else:
        mock_row()
        run_child_on_card(__file__, "--card", OPENBLAS_NUM_THREADS="1")
