"""Many callers of one `NativeLLMEngine` on the mock's toy model at once: 32 greedy callers
with prompts of 1 to 40 tokens, chunked prefill on, each get the numpy twin's greedy tokens, and
so do callers that read to the end beside callers that walk away from their streams in every
way. In both runs the KV-cache blocks free at the end are those free at the start (read from
the scheduler's state records in a Chrome trace, in a process of its own: the traced targets
are read once per process)."""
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


def serve(tmp_path, script, **fields):
    """The last line the script printed (JSON) and the scheduler's records of its run."""
    here = pathlib.Path(__file__).resolve()
    toy.write_meta(tmp_path / "meta.json", tmp_path / "toy.safetensors")
    env = {**__import__("os").environ, "MOCK_ENGINE_META_PATH": str(tmp_path / "meta.json"),
           "VELMORA_TELEMETRY_TARGET": "scheduler_state", "VELMORA_PROFILER_OUTPUT_PATH": str(tmp_path / "trace")}
    script = script.format(paths=[str(here.parent)], folder=str(tmp_path), **fields)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), state_records(tmp_path / "trace.json")


def free_blocks(records):
    """The free blocks before the first schedule, their fewest on the way and after the last."""
    states = [record for kind, record in records if kind != "Action"]
    return states[0]["num_free_blocks"], min(record["num_free_blocks"]["0"] for record in states), \
        states[-1]["num_free_blocks"]


@pytest.fixture
def served(tmp_path):
    return serve(tmp_path, SERVE, callers=CALLERS, longest=LONGEST, max_tokens=MAX_TOKENS)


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
    states = [kind for kind, _ in records if kind != "Action"]
    assert states[0] == "PriorScheduler" and states[-1] == "PostScheduler"
    start, fewest, end = free_blocks(records)
    # Blocks were taken on the way, and every one is back.
    assert fewest < start["0"] and end == start


# Each way of walking away from a stream, taken by a few callers of one engine that admits 3
# samples at a time (so that some leave before their sample is admitted, some during its
# prefill or decodes, some as an output is delivered), beside callers that read to the end and
# blocking callers on threads.
MISBEHAVE = r"""
import asyncio, gc, json, random, sys, time
from concurrent.futures import ThreadPoolExecutor
sys.path[:0] = {paths!r}
import llm_fixtures as fx, llm_toy_model as toy
from velmora.native_runtime import llm
from velmora.native_runtime import _test_support as hooks

weights = toy.write_weights({folder!r} + "/toy.safetensors", positions=fx.ATTENTION, vocab=fx.VOCAB)
random.seed(11)
engine = llm.NativeLLMEngine(**fx.engine_arguments(scheduler_config=fx.scheduler_config(max_processing_samples=3)))
WAYS = ["read", "cancel", "break", "timeout", "unread", "thrown", "abort", "blocking"]

class Thrown(BaseException):
    pass

async def read_all(stream):
    return [output async for output in stream]

def tokens(outputs):
    return [token for output in outputs for token in output.outputs[0].token_ids]

async def caller(i, threads):
    prompt = [random.randrange(2, fx.VOCAB) for _ in range(random.randint(1, 12))]
    way = WAYS[i % len(WAYS)]
    n = 40 if way == "abort" else random.randint(1, 40)
    if way == "blocking":
        output = await asyncio.get_running_loop().run_in_executor(
            threads, lambda: engine.generate(fx.inputs(prompt), fx.sampling(max_tokens=n)))
        return way, prompt, n, output.outputs[0].token_ids, output.outputs[0].finish_reason
    stream = engine.stream_generate(fx.inputs(prompt), fx.sampling(max_tokens=n), request_id=f"c{{i}}")
    if way == "read":
        outputs = await read_all(stream)
        return way, prompt, n, tokens(outputs), outputs[-1].outputs[0].finish_reason
    if way == "cancel":
        reading = asyncio.ensure_future(read_all(stream))
        await asyncio.sleep(random.random() * 0.01)
        reading.cancel()
        await asyncio.gather(reading, return_exceptions=True)
    elif way == "break":
        async for _ in stream:
            if random.random() < 0.3:
                break
    elif way == "timeout":
        try:
            await asyncio.wait_for(read_all(stream), random.random() * 0.005)
        except asyncio.TimeoutError:
            pass
    elif way == "unread":
        await asyncio.sleep(random.random() * 0.02)
    elif way == "thrown":
        reading = read_all(stream)
        reading.send(None)
        try:
            reading.throw(Thrown())
        except Thrown:
            pass
    elif way == "abort":
        # Twice, and again once the stream has ended.
        outputs = [await stream.__anext__()]
        engine.abort_request(f"c{{i}}")
        engine.abort_request(f"c{{i}}")
        outputs += await read_all(stream)
        engine.abort_request(f"c{{i}}")
        return way, prompt, n, tokens(outputs), outputs[-1].outputs[0].finish_reason
    return way, prompt, n, None, None

async def main():
    with ThreadPoolExecutor(4) as threads:
        return await asyncio.wait_for(asyncio.gather(*[caller(i, threads) for i in range({callers})]), 60)

results = asyncio.run(main())
gc.collect()
# The samples of the callers that left run on to their ends and give their blocks back then.
time.sleep(0.5)
# The engine serves on.
after = engine.generate(fx.inputs([3, 5, 7]), fx.sampling(max_tokens=8)).outputs[0].token_ids
time.sleep(0.3)
abortable = hooks._llm_engine_abortable_requests(engine)
# Its loop logs its end (the last line printed is the result).
del engine
gc.collect()
time.sleep(0.1)
checked = [(way, got, fx.greedy_chain(weights, prompt, n), reason) for way, prompt, n, got, reason in results
           if got is not None]
print(json.dumps({{"checked": checked, "after": [after, fx.greedy_chain(weights, [3, 5, 7], 8)],
                  "abortable": abortable}}))
"""


def test_callers_that_walk_away_leave_every_block_free_and_the_others_their_tokens(tmp_path):
    result, records = serve(tmp_path, MISBEHAVE, callers=96)
    ways = {way for way, *_ in result["checked"]}
    assert ways == {"read", "blocking", "abort"}
    for way, got, expected, reason in result["checked"]:
        if way == "abort":
            # An abort may come after the sample's end.
            assert got == expected[:len(got)] and reason in ("abort", "length"), (got, expected, reason)
        else:
            assert (got, reason) == (expected, "length")
    # The engine admits 3 samples at a time: many aborts come while their samples decode.
    assert "abort" in [reason for way, *_, reason in result["checked"] if way == "abort"]
    assert result["after"][0] == result["after"][1]
    assert result["abortable"] == 0
    start, fewest, end = free_blocks(records)
    assert fewest < start["0"] and end == start
