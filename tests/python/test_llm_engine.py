"""`NativeLLMEngine` on the mock backend with its toy model: construction and its refusals,
blocking generation in row order, streams under asyncio with abort, the prompt readers, a
terminated engine, and shutdown with the interpreter lock released."""
import asyncio
import gc
import pathlib
import signal
import subprocess
import sys
import threading
from types import SimpleNamespace

import numpy as np
import pytest

from velmora.native_runtime import _test_support as hooks
from velmora.native_runtime import llm

import llm_fixtures as fx
import llm_toy_model as toy
from llm_fixtures import inputs, sampling


@pytest.fixture
def engine(tmp_path, monkeypatch):
    fx.setup_mock(tmp_path, monkeypatch)
    return llm.NativeLLMEngine(**fx.engine_arguments())


def tokens(output):
    assert [completion.index for completion in output.outputs] == [0]
    return output.outputs[0].token_ids


def test_generate_answers_in_row_order_whatever_finishes_first(tmp_path, monkeypatch):
    fx.setup_mock(tmp_path, monkeypatch)
    plain = llm.NativeLLMEngine(**fx.engine_arguments())
    prompts = [[3, 5, 7], [9, 2, 4], [11, 1, 6]]
    alone = [tokens(plain.generate(inputs(prompt), sampling(max_tokens=6))) for prompt in prompts]
    assert len({tuple(row) for row in alone}) == 3
    batch = plain.generate(inputs(prompts), sampling(max_tokens=6))
    assert [tokens(output) for output in batch] == alone
    assert [output.outputs[0].finish_reason for output in batch] == ["length"] * 3
    # The second row stops at its first token: it finishes first, and still comes second.
    second = next(k for k in (1, 2) if alone[k][0] not in alone[0])
    stopping = llm.NativeLLMEngine(**fx.engine_arguments(
        hf_config={**fx.hf_config(), "eos_token_id": alone[second][0]}))
    rows = stopping.generate(inputs([prompts[0], prompts[second]]), sampling(max_tokens=6))
    assert [tokens(row) for row in rows] == [alone[0], alone[second][:1]]
    assert [row.outputs[0].finish_reason for row in rows] == ["length", "stop"]


def test_flat_and_batched_prompts_and_masks(engine):
    single = engine.generate(inputs([3, 5, 7]), sampling())
    # The engine's own class of that name, not the one registered in `llm`.
    assert type(single).__name__ == "NativeRequestOutput" and not isinstance(single, llm.NativeRequestOutput)
    batch = engine.generate(inputs([[3, 5, 7]]), sampling())
    assert isinstance(batch, list) and len(batch) == 1 and tokens(batch[0]) == tokens(single)
    # Masked positions go wherever they are; a mask reads 2 as true, numpy booleans as booleans.
    expected = tokens(engine.generate(inputs([3, 5]), sampling()))
    for ids, mask in [([[3, 9, 5]], [[2, 0, 1]]), ([[0, 3, 5]], np.array([[False, True, True]])),
                      ([[3, 5, 0]], [[True, True, False]])]:
        assert tokens(engine.generate(inputs(ids, mask), sampling())[0]) == expected


class Endless:
    """A sequence of a trillion ones, made on request; it stops after the first 2**17."""

    def __len__(self):
        return 10**12

    def __getitem__(self, index):
        if index >= 2**17:
            raise AssertionError("read on past the model's positions")
        return 1


@pytest.mark.parametrize("ids, mask, message", [
    ([[1, 2], [3]], None, "use the same length of input_ids in a batch"),
    ([[1, 2, 3], [4]], None, "use the same length of input_ids in a batch"),
    ("abc", [[1]], r"input_ids must be Sequence\[Sequence\[int\]\] or Sequence\[int\]"),
    (["abc"], [[1]], r"input_ids must be Sequence\[Sequence\[int\]\] or Sequence\[int\]"),
    ([2147483648], [[1]], r"input_ids must be Sequence\[Sequence\[int\]\] or Sequence\[int\]"),
    ([[], []], [[]], "use the same length of|attention_mask has 1 rows but input_ids has 2"),
    ([], [[1]], "input_ids holds no prompt"),
    ([[1, 2]], [[256, 0]], r"attention_mask must be Sequence\[Sequence\[bool\]\] or Sequence\[bool\]"),
    ([[1, 2]], [[1], [0, 1]], "use the same length of attention_mask in a batch"),
    # Accepted ids, refused before any sample runs for the missing mask row.
    ([[-2147483648], [1]], [[1]], "attention_mask has 1 rows but input_ids has 2"),
    ([[1] * 65], [[1] * 65], "unsupported input: input sequence too long - max: 64, received: 65"),
    ([[1] * 65], [[1] * 3 + [0] * 62], "unsupported input: input sequence too long - max: 64, received: 65"),
    # A row a little too long is read whole: the mask's refusal keeps its place before it.
    ([[1] * 65, [1] * 65], [[1] * 65], "attention_mask has 1 rows but input_ids has 2"),
    # A row of absurd length is refused once it is read a stretch past the positions, not at
    # its end, flat or in a batch.
    (Endless(), [[1]], "unsupported input: input sequence too long - max: 64, received: 1000000000000"),
    ([Endless()], [[1]], "unsupported input: input sequence too long - max: 64, received: 1000000000000"),
])
def test_prompt_refusals(engine, ids, mask, message):
    with pytest.raises(ValueError, match=message):
        engine.generate(inputs(ids, mask) if mask is not None else inputs(ids), sampling())
    assert engine.is_alive()


def test_a_refused_later_row_starts_no_sample(tmp_path, monkeypatch):
    weights = fx.setup_mock(tmp_path, monkeypatch)
    engine = llm.NativeLLMEngine(**fx.engine_arguments())
    # Rows of 3 and 61 tokens under 4 max_tokens: only the last is beyond the 64 positions.
    too_long = (r"^unsupported input: max_tokens \(4\) \+ prompt_len \(61\) is larger than the max sequence "
                r"length \(64\)")
    with pytest.raises(ValueError, match=too_long):
        engine.generate(inputs([[5] * 61, [6] * 61], [[1] * 3 + [0] * 58, [1] * 61]), sampling())
    with pytest.raises(ValueError, match=too_long):
        engine.stream_generate(inputs([6] * 61), sampling(), request_id="long")
    # No sample took an id (the hook takes the next one, 1).
    assert hooks._llm_engine_take_sample_id(engine) == 1
    assert tokens(engine.generate(inputs([5, 5, 5]), sampling())) == fx.greedy_chain(weights, [5, 5, 5], 4)
    assert hooks._llm_engine_take_sample_id(engine) == 3


def test_chunked_prefill_refuses_the_prompts_whose_chunks_find_no_pipeline(tmp_path, monkeypatch):
    # The toy pipelines have no bucket for a chunk after the first: a longer prompt would stop
    # the scheduler for every caller.
    weights = fx.setup_mock(tmp_path, monkeypatch)
    engine = llm.NativeLLMEngine(**fx.engine_arguments(scheduler_config=fx.scheduler_config(prefill_chunk_size=16)))
    with pytest.raises(ValueError, match=r"^unsupported input: sample sequence too long - max: 16, received: 17$"):
        engine.generate(inputs([[5] * 17]), sampling())
    with pytest.raises(ValueError, match=r"^unsupported input: sample sequence too long - max: 16, received: 17$"):
        engine.stream_generate(inputs([5] * 17), sampling(), request_id="long")
    assert tokens(engine.generate(inputs([5] * 16), sampling())) == fx.greedy_chain(weights, [5] * 16, 4)
    assert engine.is_alive()


def test_a_lone_decode_runs_where_its_cached_tokens_fit(tmp_path, monkeypatch):
    # A lone sample's decodes do not fill the batch of 4 and go to the first pipeline of as much
    # attention: the bucket of 32 tokens over 40 cached ones takes them only up to 40 cached.
    weights = fx.setup_mock(tmp_path, monkeypatch)
    pipelines = toy.toy_target_pipelines(16, [(4, 1, 64), (1, 32, 40)], fx.VOCAB, decode_positions=1)
    engine = llm.NativeLLMEngine(**fx.engine_arguments(pipelines_with_metadata=pipelines,
                                                       generator_config=toy.generator_config(toy.SPEC_DEC_LLAMA)))
    prompt = [3, 9, 4, 1, 5, 9, 2, 6, 5, 3]
    assert tokens(engine.generate(inputs(prompt), sampling(max_tokens=40))) == fx.greedy_chain(weights, prompt, 40)
    assert engine.is_alive()


def test_decodes_past_the_largest_cache_are_refused(tmp_path, monkeypatch):
    # The chunk bucket of 8 tokens over 64 cached ones sets the max sequence length to 72, but
    # a one-token decode runs only where the cache holds its cached tokens: 64 + 1.
    weights = toy.write_weights(tmp_path / "toy.safetensors", positions=128, vocab=fx.VOCAB)
    monkeypatch.setenv("MOCK_ENGINE_META_PATH", str(toy.write_meta(tmp_path / "meta.json", tmp_path / "toy.safetensors")))
    pipelines = toy.toy_target_pipelines(16, [(4, 1, 32), (1, 8, 64)], fx.VOCAB, decode_positions=1)
    engine = llm.NativeLLMEngine(**fx.engine_arguments(pipelines_with_metadata=pipelines,
                                                       generator_config=toy.generator_config(toy.SPEC_DEC_LLAMA)))
    prompt = [3] * 10
    with pytest.raises(ValueError, match=r"^unsupported input: max_tokens \(60\) \+ prompt_len \(10\) is larger than "
                                         r"the max sequence length \(65\) of the buckets\.$"):
        engine.generate(inputs(prompt), sampling(max_tokens=60))
    assert tokens(engine.generate(inputs(prompt), sampling(max_tokens=55))) == fx.greedy_chain(weights, prompt, 55)
    assert engine.is_alive()


def test_prompt_attribute_reads(engine):
    with pytest.raises(AttributeError, match="input_ids"):
        engine.generate({"input_ids": [1]}, sampling())
    with pytest.raises(TypeError, match="argument 'sampling_params': "):
        engine.generate(inputs([1]), sampling(max_tokens="many"))
    # A row whose length tells more tokens than it holds is refused as any malformed row is.
    class Boasting(list):
        def __len__(self):
            return 2**60
    with pytest.raises(ValueError, match=r"^input_ids must be Sequence\[Sequence\[int\]\] or Sequence\[int\]$"):
        engine.generate(inputs(Boasting([3, 5]), [[1, 1]]), sampling())
    # The width equal to the bound passes that test; the sample's own lengths are checked after.
    with pytest.raises(ValueError, match=r"max_tokens \(4\) \+ prompt_len \(64\) is larger"):
        engine.generate(inputs([[1] * 64]), sampling())


def test_construction_refusals(tmp_path, monkeypatch):
    fx.setup_mock(tmp_path, monkeypatch)
    with pytest.raises(RuntimeError, match="^Unsupported backend mock_backend_V2$"):
        llm.NativeLLMEngine(**fx.engine_arguments(backend="mock_backend_V2"))
    # The pipelines are converted before the backend name is looked at.
    with pytest.raises(TypeError):
        llm.NativeLLMEngine(**fx.engine_arguments(backend="mock_backend_V2", pipelines_with_metadata=42))
    pipelines = fx.engine_arguments()["pipelines_with_metadata"]
    pipelines[0][0].name = "toy-kv0-bX-attn64"
    with pytest.raises(ValueError, match="^invalid pipeline: Bad pipeline name: batch_size$"):
        llm.NativeLLMEngine(**fx.engine_arguments(pipelines_with_metadata=pipelines))
    with pytest.raises(BaseException, match="draft_generator_config must exist at this point"):
        llm.NativeLLMEngine(**fx.engine_arguments(draft_pipelines_with_metadata=42))
    with pytest.raises(TypeError, match="^argument 'hf_config': must be Dict, not "):
        llm.NativeLLMEngine(**fx.engine_arguments(hf_config=object()))
    with pytest.raises(BaseException, match="^architectures must exist$"):
        llm.NativeLLMEngine(**fx.engine_arguments(hf_config={"max_position_embeddings": 64}))
    for malformed in ("LlamaForCausalLM", [1]):
        with pytest.raises(BaseException, match="^hf_config error: invalid model architectures: architectures must be a "
                                                "list of strings$"):
            llm.NativeLLMEngine(**fx.engine_arguments(hf_config={"architectures": malformed}))
    # A decoder's layer count is an invariant of its compiled pipelines: without it (or as no
    # integer) the construction stops.
    layerless = {key: value for key, value in fx.hf_config().items() if key != "num_hidden_layers"}
    for config, text in ((layerless, "num_hidden_layers must exist"),
                         ({**layerless, "n_layer": "two"},
                          "num_hidden_layers is not an integer in -9223372036854775808..9223372036854775807"),
                         ({**layerless, "num_layers": -1}, "num_hidden_layers must not be negative but got -1")):
        with pytest.raises(BaseException, match=f"^{text}$") as raised:
            llm.NativeLLMEngine(**fx.engine_arguments(hf_config=config))
        assert type(raised.value).__name__ == "FatalError"
    with pytest.raises(TypeError, match="^argument 'backend': "):
        llm.NativeLLMEngine(**fx.engine_arguments(backend=2))
    with pytest.raises(BaseException, match="scheduler config must exist"):
        llm.NativeLLMEngine(**fx.engine_arguments(scheduler_config=None))
    # A configuration under which no request could ever run is refused, not left to hang.
    for field in ("max_processing_samples", "npu_queue_limit"):
        with pytest.raises(ValueError, match=f"^invalid configuration: {field} must be at least 1$"):
            llm.NativeLLMEngine(**fx.engine_arguments(scheduler_config=fx.scheduler_config(**{field: 0})))
    # The host pool holds four slot sets per queued action: a limit whose pool no memory holds
    # stops the construction, one whose count wraps included (it once left the pool empty).
    for limit, sets in ((2**31, 2**33), (2**62, 2**64 - 1)):
        with pytest.raises(BaseException, match=f"^cannot allocate {sets} sets of 10 buffer slots$") as raised:
            llm.NativeLLMEngine(**fx.engine_arguments(scheduler_config=fx.scheduler_config(npu_queue_limit=limit)))
        assert type(raised.value).__name__ == "FatalError"
    with pytest.raises(TypeError):
        llm.NativeLLMEngine()


def test_a_terminated_engine_refuses_requests(engine):
    assert engine.is_alive()
    hooks._llm_engine_abort_loop(engine)
    assert fx.wait_until_terminated(engine)
    with pytest.raises(ValueError, match="^engine terminated$"):
        engine.generate(inputs([1, 2]), sampling())
    with pytest.raises(ValueError, match="^engine terminated$"):
        engine.stream_generate(inputs([1, 2]), sampling())


def test_a_failed_sample_reports_its_own_error_and_the_engine_serves_on(tmp_path, monkeypatch):
    fx.setup_mock(tmp_path, monkeypatch)
    # min_tokens holds back an EOS id the vocabulary does not have: each sample fails at its first step.
    engine = llm.NativeLLMEngine(**fx.engine_arguments(hf_config={**fx.hf_config(), "eos_token_id": fx.VOCAB + 5}))
    for prompts in ([3, 5, 7], [[3, 5, 7], [9, 2, 4]]):
        with pytest.raises(ValueError, match=f"^unsupported input: EOS token id {fx.VOCAB + 5} is outside the "
                                             f"vocabulary of {fx.VOCAB} tokens$"):
            engine.generate(inputs(prompts), sampling(min_tokens=2))
    assert engine.is_alive()
    assert len(tokens(engine.generate(inputs([3, 5, 7]), sampling()))) == 4


async def read_all(stream):
    return [output async for output in stream]


def test_streams_yield_one_output_per_token(engine):
    expected = tokens(engine.generate(inputs([3, 5, 7]), sampling(max_tokens=5)))
    stream = engine.stream_generate(inputs([[3, 5, 7]]), sampling(max_tokens=5))
    outputs = asyncio.run(read_all(stream))
    assert all(type(output) is llm.NativeRequestOutput for output in outputs)
    assert [token for output in outputs for token in tokens(output)] == expected
    assert [output.outputs[0].finish_reason for output in outputs] == [None] * 5 + ["length"]
    assert tokens(outputs[-1]) == []

    async def ended():
        for _ in range(2):
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()
    asyncio.run(ended())
    with pytest.raises(ValueError, match="^only single batch is supported for stream_generate$"):
        engine.stream_generate(inputs([[1], [2]]), sampling())
    with pytest.raises(TypeError, match="^argument 'request_id': "):
        engine.stream_generate(inputs([1]), sampling(), request_id=3)


def test_pending_steps_take_their_outputs_in_the_order_they_were_asked(engine):
    expected = tokens(engine.generate(inputs([3, 5, 7]), sampling(max_tokens=5)))

    async def gathered():
        stream = engine.stream_generate(inputs([3, 5, 7]), sampling(max_tokens=5))
        return [tokens(output) for output in await asyncio.gather(*[stream.__anext__() for _ in range(6)])]
    for _ in range(5):
        assert asyncio.run(gathered()) == [[token] for token in expected] + [[]]

    # Some of the pending steps cancelled, before their turn or after they took their item: the
    # others still read every token once, in order.
    expected = tokens(engine.generate(inputs([3, 5, 7]), sampling(max_tokens=40)))
    bounds = [1e-7, 5, 1e-5, 5, 5, 1e-7, 1e-7, 5]

    async def gathered_with_bounds():
        stream = engine.stream_generate(inputs([3, 5, 7]), sampling(max_tokens=40))
        read = []
        while True:
            steps = [asyncio.wait_for(stream.__anext__(), bound) for bound in bounds]
            for outcome in await asyncio.gather(*steps, return_exceptions=True):
                if isinstance(outcome, StopAsyncIteration):
                    return read
                if not isinstance(outcome, asyncio.TimeoutError):
                    read += tokens(outcome)
    for _ in range(10):
        assert asyncio.run(gathered_with_bounds()) == expected


def test_a_cancelled_step_leaves_its_token_to_the_next(engine):
    # Steps bounded below the time a step takes are cancelled, most after they took their item:
    # every token still arrives once, in order.
    expected = tokens(engine.generate(inputs([3, 5, 7]), sampling(max_tokens=40)))

    async def read_with_bounds():
        stream = engine.stream_generate(inputs([[3, 5, 7]]), sampling(max_tokens=40))
        read = []
        while True:
            try:
                read += tokens(await asyncio.wait_for(stream.__anext__(), 1e-7))
            except asyncio.TimeoutError:
                pass
            except StopAsyncIteration:
                return read
    assert asyncio.run(read_with_bounds()) == expected


def test_an_aborted_stream_ends(engine):
    assert engine.abort_request("nobody") is None

    async def abort_then_read(request_id):
        stream = engine.stream_generate(inputs([3, 5]), sampling(max_tokens=60), request_id=request_id)
        assert engine.abort_request(request_id) is None
        assert engine.abort_request(request_id) is None
        return await read_all(stream)
    # The abort follows the submission at once, with no wait for the event loop between them:
    # the unpaced mock takes only a few milliseconds for all 60 tokens, which a busy machine
    # can let pass before a coroutine resumes. Should the engine finish them all even so (the
    # abort then finds nothing, and the stream ends by length), the run is tried again.
    for attempt in range(10):
        outputs = asyncio.run(abort_then_read(f"r{attempt}"))
        if outputs[-1].outputs[0].finish_reason == "abort":
            break
        assert outputs[-1].outputs[0].finish_reason == "length"
    assert outputs[-1].outputs[0].finish_reason == "abort"
    assert len(outputs) < 60


def test_a_dropped_stream_leaves_the_abort_table_at_once(engine):
    async def drop_after_first(request_id):
        stream = engine.stream_generate(inputs([3, 5]), sampling(max_tokens=60), request_id=request_id)
        await stream.__anext__()
        held = hooks._llm_engine_abortable_requests(engine)
        del stream
        return held, hooks._llm_engine_abortable_requests(engine)
    # Its sample runs on to its end, which the unpaced mock may reach before the count is read
    # (the more often the busier the machine): such a run shows nothing and is tried again.
    for attempt in range(100):
        held, after_drop = asyncio.run(drop_after_first(f"d{attempt}"))
        assert after_drop == 0
        if held == 1:
            break
    assert held == 1


def test_an_encoder_request_to_a_decoder_is_refused_and_the_engine_serves_on(engine):
    expected = tokens(engine.generate(inputs([3, 5]), sampling()))
    with pytest.raises(ValueError, match="^unsupported input: a BERT request needs an encoder-only model; this engine "
                                         "serves a decoder$"):
        engine.bert_unsplit_forward(SimpleNamespace(input_ids=[[3, 5]], token_type_ids=[[0, 0]],
                                                    attention_mask=[[1, 1]]))
    assert engine.is_alive()
    assert tokens(engine.generate(inputs([3, 5]), sampling())) == expected


def test_a_mask_row_keeping_no_token_is_refused_before_anything_runs(engine):
    expected = tokens(engine.generate(inputs([3, 5]), sampling()))
    refused = "^unsupported input: attention_mask row 1 is all false: no prompt token$"
    with pytest.raises(ValueError, match=refused):
        engine.generate(inputs([[3, 5], [7, 9], [3, 5]], [[1, 1], [0, 0], [1, 1]]), sampling())
    with pytest.raises(ValueError, match=refused.replace("row 1", "row 0")):
        engine.stream_generate(inputs([[3, 5]], [[0, 0]]), sampling())
    # A mask shorter than its row keeps only the positions it pairs with.
    with pytest.raises(ValueError, match=refused.replace("row 1", "row 0")):
        engine.generate(inputs([[3, 5]], [[0]]), sampling())
    # The sampling parameters are checked first, as a sample's submission checks them.
    bad_params = "^unsupported input: best_of must be at least 1 but got 0$"
    with pytest.raises(ValueError, match=bad_params):
        engine.generate(inputs([[3, 5], [7, 9]], [[1, 1], [0, 0]]), sampling(best_of=0))
    with pytest.raises(ValueError, match=bad_params):
        engine.stream_generate(inputs([[3, 5]], [[0, 0]]), sampling(best_of=0))
    assert engine.is_alive()
    assert [tokens(row) for row in engine.generate(inputs([[3, 5], [3, 5]]), sampling())] == [expected] * 2

    # The refused stream takes no abort-table entry: the running stream of that id still aborts.
    async def refused_beside_running(request_id):
        stream = engine.stream_generate(inputs([3, 5]), sampling(max_tokens=60), request_id=request_id)
        with pytest.raises(ValueError, match=refused.replace("row 1", "row 0")):
            engine.stream_generate(inputs([3, 5], [0, 0]), sampling(), request_id=request_id)
        with pytest.raises(ValueError, match=r"^unsupported input: max_tokens \(4\) \+ prompt_len \(61\)"):
            engine.stream_generate(inputs([6] * 61), sampling(), request_id=request_id)
        engine.abort_request(request_id)
        return await read_all(stream)
    for attempt in range(10):
        outputs = asyncio.run(refused_beside_running(f"m{attempt}"))
        if outputs[-1].outputs[0].finish_reason == "abort":
            break
    assert outputs[-1].outputs[0].finish_reason == "abort"


def test_deleting_the_engine_ends_its_streams(tmp_path, monkeypatch):
    fx.setup_mock(tmp_path, monkeypatch)
    engine = llm.NativeLLMEngine(**fx.engine_arguments())
    stream = engine.stream_generate(inputs([3, 5]), sampling(max_tokens=60))

    async def read_while_deleted():
        nonlocal engine
        first = await stream.__anext__()
        del engine
        gc.collect()
        return [first, *await read_all(stream)]
    outputs = asyncio.run(read_while_deleted())
    assert 1 <= len(outputs) <= 61


def test_deleting_the_engine_mid_generation_reports_no_termination(tmp_path, monkeypatch, capfd):
    """The engine's runtime aborts the samples it still runs when the engine goes: no fault
    unwound them, so none reports the engine terminated."""
    fx.setup_mock(tmp_path, monkeypatch)

    async def first_output(stream):
        return await stream.__anext__()

    async def the_rest(streams):
        return [[output async for output in stream] for stream in streams]
    # The unpaced mock may finish every sample before the engine goes (then no stream is cut):
    # such a run shows nothing and is tried again.
    for _ in range(10):
        engine = llm.NativeLLMEngine(**fx.engine_arguments(
            scheduler_config=fx.scheduler_config(max_processing_samples=1)))
        streams = [engine.stream_generate(inputs([3, 5]), sampling(max_tokens=60)) for _ in range(3)]
        asyncio.run(first_output(streams[0]))
        del engine
        gc.collect()
        cut = [not outputs or outputs[-1].outputs[0].finish_reason is None
               for outputs in asyncio.run(the_rest(streams))]
        if any(cut):
            break
    assert any(cut)
    captured = capfd.readouterr()
    assert "Velmora LLM Engine terminated" not in captured.out + captured.err


def test_deleting_from_another_thread_does_not_hang(tmp_path, monkeypatch):
    fx.setup_mock(tmp_path, monkeypatch)
    holder = [llm.NativeLLMEngine(**fx.engine_arguments())]
    holder[0].generate(inputs([1, 2]), sampling())
    thread = threading.Thread(target=holder.clear)
    thread.start()
    thread.join(10)
    assert not thread.is_alive()


STEPPING_AT_EXIT = r"""
import asyncio, sys, threading, time
sys.path[:0] = {paths!r}
import llm_fixtures as fx, llm_toy_model as toy
from velmora.native_runtime import llm
toy.write_weights({folder!r} + "/toy.safetensors", positions=fx.ATTENTION, vocab=fx.VOCAB)
engine = llm.NativeLLMEngine(**fx.engine_arguments())
stream = engine.stream_generate(fx.inputs([3, 5]), fx.sampling(max_tokens=60))

def step_forever():
    async def steps():
        while True:
            for _ in range(1000):
                stream.__anext__().cancel()
            await asyncio.sleep(0)
    asyncio.run(steps())
for _ in range(8):
    threading.Thread(target=step_forever, daemon=True).start()
# The threads hand the interpreter lock on all the time, inside the steps' calls too.
sys.setswitchinterval(1e-6)
time.sleep(0.2)
print("exiting", flush=True)
"""


def test_the_interpreter_exits_while_daemon_threads_ask_for_steps(tmp_path):
    """A daemon thread that the exiting interpreter ends while it runs Python code for a step's
    call (the asyncio future's making) is unwound into the binding by a foreign exception: it
    stays parked there, and the process ends normally (it once crashed on most runs)."""
    here = pathlib.Path(__file__).resolve()
    toy.write_meta(tmp_path / "meta.json", tmp_path / "toy.safetensors")
    env = {**__import__("os").environ, "MOCK_ENGINE_META_PATH": str(tmp_path / "meta.json"), "VELMORA_LOG": "off"}
    script = STEPPING_AT_EXIT.format(paths=[str(here.parent)], folder=str(tmp_path))
    for _ in range(4):
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")


INTERRUPTED = r"""
import signal, sys, threading, time
sys.path[:0] = {paths!r}
import llm_fixtures as fx, llm_toy_model as toy
import e2e_cost_estimator as estimator
from velmora.native_runtime import llm
estimator.set_fault("slow")
estimator.slow_seconds = 0.001
# Ctrl-C as a terminal gives it, whatever the parent left (a shell's background job ignores it).
signal.signal(signal.SIGINT, signal.default_int_handler)
raised = []
threading.Timer(0.5, lambda: (raised.append(time.monotonic()), signal.raise_signal(signal.SIGINT))).start()
try:
    llm.NativeLLMEngine(**fx.engine_arguments(
        pipelines_with_metadata=toy.toy_pipelines(fx.BATCH, fx.ATTENTION, fx.VOCAB, layers=8),
        hf_config={{**fx.hf_config(), "num_hidden_layers": 8}}))
except KeyboardInterrupt:
    print("interrupted after", len(estimator.calls), "calls", round(time.monotonic() - raised[0], 2))
"""


def test_ctrl_c_ends_construction_while_the_cost_model_is_busy(tmp_path):
    (tmp_path / "meta.json").write_text('{"model_type": "Llama3_1_8b", "beam_width": 2, "dma_throughput_per_pe": 163,'
                                        ' "eos_token_id": 1, "token_generating_strategy": "Infinite"}')
    here = pathlib.Path(__file__).resolve()
    paths = [str(here.parent), str(here.parents[2] / "platform" / "cost-estimator")]
    env = {**__import__("os").environ, "MOCK_ENGINE_META_PATH": str(tmp_path / "meta.json")}
    done = subprocess.run([sys.executable, "-c", INTERRUPTED.format(paths=paths)], env=env, capture_output=True,
                          text=True, timeout=20)
    assert done.returncode == 0, done.stderr[-2000:]
    line = done.stdout.strip().splitlines()[-1]
    assert line.startswith("interrupted after")
    assert int(line.split()[2]) < 2 * 30000 and float(line.split()[-1]) < 1.0


COST_LOG = r"""
import sys
sys.path[:0] = {paths!r}
import llm_fixtures as fx, llm_toy_model as toy
from velmora.native_runtime import llm
llm.NativeLLMEngine(**fx.engine_arguments(
    pipelines_with_metadata=toy.toy_pipelines(fx.BATCH, fx.ATTENTION, fx.VOCAB, layers=4),
    hf_config={{**fx.hf_config(), "num_hidden_layers": 4}}))
"""


def test_every_cost_model_question_is_logged_at_trace(tmp_path):
    (tmp_path / "meta.json").write_text('{"model_type": "Llama3_1_8b", "beam_width": 2, "dma_throughput_per_pe": 163,'
                                        ' "eos_token_id": 1, "token_generating_strategy": "Infinite"}')
    here = pathlib.Path(__file__).resolve()
    paths = [str(here.parent), str(here.parents[2] / "platform" / "cost-estimator")]
    target = "velmora_generator::backend::mock::e2e_cost_estimator"
    env = {**__import__("os").environ, "MOCK_ENGINE_META_PATH": str(tmp_path / "meta.json"),
           "VELMORA_LOG": f"{target}=trace", "NO_COLOR": "1"}
    done = subprocess.run([sys.executable, "-c", COST_LOG.format(paths=paths)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    asked = [line[line.index(target):] for line in done.stdout.splitlines() if f"{target}: " in line]
    assert len(asked) == 2 * 30000
    assert next(line for line in asked if "phase: Decode" in line) == (
        f"{target}: model type: Llama3_1_8b pipeline desc: PipelineDesc {{ pipeline_name: \"toy-kv63-b4-attn64\", "
        "model_name: \"toy\", phase: Decode, batch_size: 4, attn_size: 64, kv_cache_size: 63 } kwargs: {'batch': 2, "
        "'seq_len': 1, 'kv_cache_len': 63, 'kv_comp_len': 64, 'beam_width': 2, 'num_pe': 4, "
        "'dma_throughput_per_pe': 163, 'prompt_sparse_ratio': 0.0, 'decode_sparse_ratio': 0.0}")


def test_none_reaches_each_argument_s_own_conversion(engine):
    # None is taken like any other value: the conversion that refuses it says so, or the
    # interpreter's own error passes unchanged.
    cases = [(lambda: engine.generate(None, sampling()), AttributeError, "'NoneType' object has no attribute 'input_ids'"),
             (lambda: engine.generate(inputs([1]), None), AttributeError, "has no attribute 'max_tokens'"),
             (lambda: engine.stream_generate(None, sampling()), AttributeError, "has no attribute 'input_ids'"),
             (lambda: engine.abort_request(None), TypeError, "^argument 'request_id': "),
             (lambda: engine.bert_forward(None), AttributeError, "has no attribute 'input_ids'"),
             (lambda: engine.bert_unsplit_forward(None), AttributeError, "has no attribute 'token_type_ids'"),
             (lambda: llm.NativeLLMEngine(**fx.engine_arguments(backend=None)), TypeError, "^argument 'backend': ")]
    for call, kind, text in cases:
        with pytest.raises(kind, match=text):
            call()
    assert engine.is_alive()


def test_the_class_and_its_method_table():
    cls = llm.NativeLLMEngine
    assert cls.__text_signature__ == ("(pipelines_with_metadata, draft_pipelines_with_metadata, generator_config, "
                                      "draft_generator_config, scheduler_config, backend, hf_config, draft_hf_config)")
    methods = [("generate", "($self, inputs, sampling_params)", "Run a text generation task"),
               ("stream_generate", "($self, inputs, sampling_params, request_id=None)",
                "Run a text generation task in streaming mode"),
               ("abort_request", "($self, request_id)", None), ("is_alive", "($self)", None),
               ("bert_forward", "($self, inputs)", None), ("bert_unsplit_forward", "($self, inputs)", None)]
    for name, signature, doc in methods:
        assert getattr(cls, name).__text_signature__ == signature
        assert (getattr(cls, name).__doc__ or None) == doc
    names = [name for name in vars(cls) if name in {m[0] for m in methods}]
    assert names == [m[0] for m in methods]
