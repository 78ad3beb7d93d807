"""Many callers of one `NativeLLMEngine` on the mock's toy model at once: 32 greedy callers
with prompts of 1 to 40 tokens, chunked prefill on, each get the numpy twin's greedy tokens, and
the KV-cache blocks free at the end are those free at the start (read from the scheduler's
state records in a Chrome trace, in a process of its own: the traced targets are read once per
process)."""
import json
import pathlib
import subprocess
import sys

import pytest

import llm_toy_model as toy

CALLERS = 32
LONGEST = 40
MAX_TOKENS = 6

SERVE = r"""
import json, random, sys, time
from concurrent.futures import ThreadPoolExecutor
sys.path[:0] = {paths!r}
import llm_fixtures as fx, llm_toy_model as toy
from velmora.native_runtime import llm

weights = toy.write_weights({folder!r} + "/toy.safetensors", positions=fx.ATTENTION, vocab=fx.VOCAB)
random.seed(7)
prompts = [[random.randrange(fx.VOCAB) for _ in range(1 + i * ({longest} - 1) // ({callers} - 1))]
           for i in range({callers})]
# A prefill of 16 tokens, chunks of 8 after 16 and after up to 64 cached ones, decodes of 4 rows.
pipelines = toy.toy_target_pipelines(16, [(4, 1, 64), (1, 8, 16), (1, 8, 64)], fx.VOCAB, decode_positions=1)
engine = llm.NativeLLMEngine(**fx.engine_arguments(
    pipelines_with_metadata=pipelines, generator_config=toy.generator_config(toy.SPEC_DEC_LLAMA),
    scheduler_config=fx.scheduler_config(prefill_chunk_size=16, max_processing_samples={callers})))
def call(prompt):
    (completion,) = engine.generate(fx.inputs(prompt), fx.sampling(max_tokens={max_tokens})).outputs
    return completion.token_ids
with ThreadPoolExecutor({callers}) as callers:
    tokens = list(callers.map(call, prompts))
# The samples' last messages give their blocks back just after their outputs went out.
time.sleep(0.3)
del engine
expected = [fx.greedy_chain(weights, prompt, {max_tokens}) for prompt in prompts]
print(json.dumps({{"lengths": sorted(len(p) for p in prompts), "tokens": tokens, "expected": expected}}))
"""


def state_records(trace):
    """The scheduler's records in order: (state type, record)."""
    events = json.loads(trace.read_text())
    return [(event["args"]["state_type"], json.loads(event["args"]["data"])) for event in events
            if event.get("name") in ("SchedulerState", "ActionMetadata")]


@pytest.fixture
def served(tmp_path):
    here = pathlib.Path(__file__).resolve()
    toy.write_meta(tmp_path / "meta.json", tmp_path / "toy.safetensors")
    env = {**__import__("os").environ, "MOCK_ENGINE_META_PATH": str(tmp_path / "meta.json"),
           "VELMORA_TELEMETRY_TARGET": "scheduler_state", "VELMORA_PROFILER_OUTPUT_PATH": str(tmp_path / "trace")}
    script = SERVE.format(paths=[str(here.parent)], folder=str(tmp_path), callers=CALLERS, longest=LONGEST,
                          max_tokens=MAX_TOKENS)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), state_records(tmp_path / "trace.json")


def test_greedy_callers_with_chunked_prefill_get_the_twins_tokens_and_give_every_block_back(served):
    result, records = served
    # Prompts shorter than a chunk, of one chunk, and of several.
    assert result["lengths"][0] == 1 and result["lengths"][-1] == LONGEST
    assert result["tokens"] == result["expected"]
    assert all(len(tokens) == MAX_TOKENS for tokens in result["tokens"])
    # Pipelines 2 and 3 take the chunks after the first 16 prompt tokens.
    pipelines = {action["pipeline_id"] for kind, record in records if kind == "Action"
                 for action in record["action_metadata_inners"]}
    assert pipelines == {0, 1, 2, 3}
    states = [(kind, record) for kind, record in records if kind != "Action"]
    assert states[0][0] == "PriorScheduler" and states[-1][0] == "PostScheduler"
    start, end = states[0][1]["num_free_blocks"], states[-1][1]["num_free_blocks"]
    # Blocks were taken on the way, and every one is back.
    assert min(record["num_free_blocks"]["0"] for _, record in states) < start["0"]
    assert end == start
