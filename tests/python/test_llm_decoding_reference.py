"""Greedy and beam search of `NativeLLMEngine` on the mock's toy model against a reference decoder
over the same model: transformers' `generate` on a tiny causal model whose logits come from the
numpy twin (llm_toy_model.py), and a numpy beam search that follows the engine's own rule.
Speculative decoding with a draft model from a second toy file gives the twin's greedy tokens
over sharp models, and over flat ones the tokens of a numpy speculative decoding that accepts
by the fixed random ratios and takes the residual's top token.

The engine's beam search normalises a finished hypothesis' score by its whole length, prompt
included (EOS excluded), raised to `length_penalty`; transformers divides by the generated length
only. With `length_penalty` 0 both are the plain sum of log-probabilities, so that case is
compared with transformers; with `length_penalty` 1.0 the numpy beam search below decides."""
import asyncio
import gc
import re
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import torch
from transformers import GenerationConfig, GenerationMixin, PretrainedConfig, PreTrainedModel
from transformers.modeling_outputs import CausalLMOutput

from velmora.native_runtime import llm

import llm_fixtures as fx
import llm_toy_model as toy
from llm_fixtures import inputs, sampling

WIDTH = 4
MAX_TOKENS = 12
PROMPTS = [[3, 5, 7], [9, 2, 4, 8], [11, 1], [6, 6, 6, 2, 5], [13, 40, 2]]


class ToyConfig(PretrainedConfig):
    model_type = "velmora-toy"


class ToyCausalLM(PreTrainedModel, GenerationMixin):
    """The toy model as a causal model without a cache: logits [batch, length, vocab] for the
    whole `input_ids`, position j from the row of the tokens up to and including j."""
    config_class = ToyConfig

    def __init__(self, config, weights):
        super().__init__(config)
        self.weights = weights
        # A parameter gives the model its device and dtype.
        self.anchor = torch.nn.Parameter(torch.zeros(()))
        self.post_init()

    def forward(self, input_ids, attention_mask=None, **_):
        rows = self.weights.shape[0]
        ids = input_ids.numpy().astype("<i4")
        logits = np.zeros((*ids.shape, self.weights.shape[2]), dtype=np.float32)
        for b, row in enumerate(ids):
            value = toy.FNV_OFFSET
            for j, token in enumerate(row):
                for byte in token.tobytes():
                    value = ((value ^ byte) * toy.FNV_PRIME) & toy.MASK64
                logits[b, j] = self.weights[value % rows, j]
        return CausalLMOutput(logits=torch.from_numpy(logits))

    def prepare_inputs_for_generation(self, input_ids, **kwargs):
        return {"input_ids": input_ids}


def reference(model, prompt, eos, **search):
    """transformers' tokens for the prompt, cut after the first generated EOS."""
    config = GenerationConfig(max_new_tokens=MAX_TOKENS, do_sample=False, eos_token_id=eos, pad_token_id=eos,
                              use_cache=False, **search)
    ids = torch.tensor([prompt])
    out = model.generate(ids, attention_mask=torch.ones_like(ids), generation_config=config)
    generated = out[0, len(prompt):].tolist()
    return generated[:generated.index(eos) + 1] if eos in generated else generated


def log_softmax32(row):
    shifted = row.astype(np.float32) - np.max(row)
    return shifted - np.float32(np.log(np.sum(np.exp(shifted), dtype=np.float32)))


def twin_beam_search(weights, prompt, eos, width, max_tokens, length_penalty, early_stopping):
    """Beam search over the twin's rows by the engine's rule: the 2W best (beam, token)
    candidates, lower flat index first at equal scores; an EOS candidate among the first W is
    offered as a finished hypothesis (without its EOS), one later is ignored; a store of W
    hypotheses scored sum / length^penalty with the prompt counted; `early_stopping` True
    ends the search once W are stored, False once none can improve; at the end the running
    beams compete too, and the best (the later one at equal scores) is followed by EOS unless
    it reaches prompt + max_tokens tokens."""
    rows, _, vocab = weights.shape
    penalty = np.float32(length_penalty)
    stored = []  # [tokens, score] in insertion order

    def score_of(tokens, total):
        return np.float32(total / np.power(np.float32(len(tokens)), penalty, dtype=np.float32))

    def offer(tokens, total):
        score = score_of(tokens, total)
        lowest = min((s for _, s in stored), default=np.float32(1e9))
        if len(stored) < width or lowest < score:
            stored.append([list(tokens), score])
            if len(stored) > width:
                stored.pop(min(range(len(stored)), key=lambda i: (stored[i][1], i)))

    beams = [list(prompt)] * width
    scores = np.full(width, -1e9, dtype=np.float32)
    scores[0] = 0.0
    done = False
    for step in range(max_tokens):
        candidates = np.concatenate([scores[i] + log_softmax32(weights[toy.fnv1a(beams[i]) % rows, len(beams[i]) - 1])
                                     for i in range(width)]).astype(np.float32)
        order = sorted(range(len(candidates)), key=lambda c: (-candidates[c], c))[:2 * width]
        chosen = []
        for rank, c in enumerate(order):
            beam, token = divmod(c, vocab)
            if token == eos:
                if rank < width:
                    offer(beams[beam], candidates[c])
            else:
                chosen.append((candidates[c], token, beam))
            if len(chosen) == width:
                break
        if len(stored) >= width:
            best = candidates[order[0]]
            done = early_stopping or min(s for _, s in stored) >= score_of(beams[0] + [0], best)
        beams = [beams[beam] + [token] for _, token, beam in chosen]
        scores = np.array([score for score, _, _ in chosen], dtype=np.float32)
        if done:
            break
    if not done:
        for tokens, total in zip(beams, scores):
            offer(tokens, total)
    best = max(range(len(stored)), key=lambda i: (stored[i][1], i))
    tokens = stored[best][0][len(prompt):]
    return tokens + [eos] if len(stored[best][0]) < len(prompt) + max_tokens else tokens


@pytest.fixture
def setup(tmp_path, monkeypatch):
    weights = fx.setup_mock(tmp_path, monkeypatch)
    # An EOS id that greedy search meets early on one prompt, so that some beams finish.
    eos = fx.greedy_chain(weights, PROMPTS[0], 3)[2]
    engine = llm.NativeLLMEngine(**fx.engine_arguments(hf_config={**fx.hf_config(), "eos_token_id": eos}))
    model = ToyCausalLM(ToyConfig(vocab_size=fx.VOCAB), weights).eval()
    return engine, model, weights, eos


def run(engine, prompt, params, streamed):
    """The generated tokens, blocking or from every item of a stream."""
    if not streamed:
        (completion,) = engine.generate(inputs(prompt), params).outputs
        return completion.token_ids, completion.finish_reason

    async def read():
        return [output async for output in engine.stream_generate(inputs(prompt), params)]
    outputs = asyncio.run(read())
    tokens = [token for output in outputs for token in output.outputs[0].token_ids]
    return tokens, outputs[-1].outputs[0].finish_reason


def finish(tokens, eos):
    return "stop" if tokens and tokens[-1] == eos else "length"


@pytest.mark.parametrize("streamed", [False, True], ids=["blocking", "streamed"])
@pytest.mark.parametrize("logprobs", [None, 2], ids=["plain", "logprobs"])
def test_greedy_and_beam_search_equal_transformers(setup, streamed, logprobs):
    engine, model, _, eos = setup
    finished_beams = 0
    for prompt in PROMPTS:
        greedy = run(engine, prompt, sampling(max_tokens=MAX_TOKENS, logprobs=logprobs), streamed)
        expected = reference(model, prompt, eos)
        assert greedy == (expected, finish(expected, eos)), prompt
        params = sampling(use_beam_search=True, best_of=WIDTH, length_penalty=0.0, early_stopping=True,
                          max_tokens=MAX_TOKENS, logprobs=logprobs)
        beam = run(engine, prompt, params, streamed)
        expected = reference(model, prompt, eos, num_beams=WIDTH, length_penalty=0.0, early_stopping=True)
        assert beam == (expected, finish(expected, eos)), prompt
        finished_beams += beam[1] == "stop"
    # The cases cover searches ended by a finished hypothesis and by the length.
    assert 0 < finished_beams < len(PROMPTS)


def test_logprobs_do_not_depend_on_the_float_controls_of_the_thread_that_made_the_engine(tmp_path, monkeypatch):
    # Flat rows over a wide spread give tokens whose probabilities are subnormal; an engine made
    # while flush-to-zero is on (torch.set_flush_denormal, say) gives them the same logprobs.
    toy.write_weights(tmp_path / "toy.safetensors", positions=fx.ATTENTION, vocab=fx.VOCAB, scale=20.0)
    monkeypatch.setenv("MOCK_ENGINE_META_PATH", str(toy.write_meta(tmp_path / "meta.json", tmp_path / "toy.safetensors")))

    def logprobs():
        engine = llm.NativeLLMEngine(**fx.engine_arguments())
        return [engine.generate(inputs(prompt), sampling(max_tokens=6, logprobs=64)).outputs[0].logprobs
                for prompt in PROMPTS]

    plain = logprobs()
    assert any(-745 < value < -87.4 for steps in plain for step in steps for _, value in step)
    assert torch.set_flush_denormal(True)
    try:
        flushed = logprobs()
    finally:
        torch.set_flush_denormal(False)
    assert flushed == plain


@pytest.mark.parametrize("early_stopping", [True, False])
def test_beam_search_with_a_length_penalty_equals_the_twin(setup, early_stopping):
    engine, model, weights, eos = setup
    outcomes = set()
    differs = 0
    for prompt in PROMPTS:
        # The twin is transformers' search where the normalisations agree, and not always otherwise.
        search = dict(num_beams=WIDTH, early_stopping=early_stopping)
        assert twin_beam_search(weights, prompt, eos, WIDTH, MAX_TOKENS, 0.0, early_stopping) == \
            reference(model, prompt, eos, length_penalty=0.0, **search)
        differs += reference(model, prompt, eos, length_penalty=1.0, **search) != \
            twin_beam_search(weights, prompt, eos, WIDTH, MAX_TOKENS, 1.0, early_stopping)
        params = sampling(use_beam_search=True, best_of=WIDTH, length_penalty=1.0, early_stopping=early_stopping,
                          max_tokens=MAX_TOKENS)
        tokens, reason = run(engine, prompt, params, streamed=False)
        expected = twin_beam_search(weights, prompt, eos, WIDTH, MAX_TOKENS, 1.0, early_stopping)
        assert tokens == expected, prompt
        assert reason == finish(expected, eos)
        outcomes.add(reason)
    assert outcomes == {"stop", "length"}
    assert differs > 0


DRAFT_LENGTH = 3


def speculative_engine(tmp_path, monkeypatch, eos=None, draft_eos=None, scheduler_config=None, target_buckets=(),
                       scale=100.0, draft_pipelines=None):
    """An engine whose draft model is a second toy file that keeps two rows of three of the
    target's weights, their logits of spread `scale`. Sharp ones (100) make speculative
    acceptance keep exactly the target's greedy tokens, where a flat row could accept a
    candidate the target ranks second, or take the residual's top token. The EOS id is
    one that greedy search meets early on a prompt, unless given; the draft's EOS ids are the
    target's unless given ("absent" leaves them out); the scheduler configuration is the
    fixtures' unless given, and the target has `target_buckets` beside its verification one; the
    draft's pipelines are a prefill and a decode of 64 positions unless given. The engine, both
    models' weights and the EOS ids."""
    shape = dict(positions=fx.ATTENTION, vocab=fx.VOCAB, scale=scale)
    weights = toy.write_weights(tmp_path / "toy.safetensors", **shape)
    draft = toy.write_weights(tmp_path / "draft.safetensors", seed=1, like=weights, replaced_every=3, **shape)
    monkeypatch.setenv("MOCK_ENGINE_META_PATH", str(toy.write_meta(
        tmp_path / "meta.json", tmp_path / "toy.safetensors", model_weights=[("draft", tmp_path / "draft.safetensors")])))
    eos = fx.greedy_chain(weights, PROMPTS[0], 3)[2] if eos is None else eos
    draft_hf_config = {**fx.hf_config(), "eos_token_id": eos if draft_eos is None else draft_eos}
    if draft_eos == "absent":
        del draft_hf_config["eos_token_id"]
    verification = [(fx.BATCH, DRAFT_LENGTH + 1, fx.ATTENTION - DRAFT_LENGTH - 1)]
    engine = llm.NativeLLMEngine(**fx.engine_arguments(
        pipelines_with_metadata=toy.toy_target_pipelines(16, verification + list(target_buckets), fx.VOCAB),
        generator_config=toy.generator_config(toy.SPEC_DEC_LLAMA, num_speculative_tokens=DRAFT_LENGTH),
        draft_pipelines_with_metadata=draft_pipelines or toy.toy_pipelines(fx.BATCH, fx.ATTENTION, fx.VOCAB,
                                                                           prefix="draft"),
        draft_generator_config=toy.generator_config(), draft_hf_config=draft_hf_config,
        hf_config={**fx.hf_config(), "eos_token_id": eos},
        scheduler_config=scheduler_config or fx.scheduler_config()))
    return engine, weights, draft, eos


@pytest.fixture
def speculative(tmp_path, monkeypatch):
    return speculative_engine(tmp_path, monkeypatch)


def cut_after(tokens, eos):
    return tokens[:tokens.index(eos) + 1] if eos in tokens else tokens


@pytest.mark.parametrize("streamed", [False, True], ids=["blocking", "streamed"])
def test_speculative_decoding_gives_the_twins_greedy_tokens(speculative, streamed):
    engine, weights, draft, eos = speculative
    agreed = steps = 0
    for prompt in PROMPTS:
        expected = cut_after(fx.greedy_chain(weights, prompt, MAX_TOKENS), eos)
        assert run(engine, prompt, sampling(max_tokens=MAX_TOKENS), streamed) == (expected, finish(expected, eos)), \
            prompt
        for end in range(len(expected)):
            seen = prompt + expected[:end]
            agreed += fx.greedy_chain(draft, seen, 1) == [expected[end]]
            steps += 1
    # The draft's candidates are accepted on some steps and rejected on others.
    assert 0 < agreed < steps


MASK64 = (1 << 64) - 1


def fixed_ratios(count):
    """The acceptance's random ratios: a Xoshiro256++ generator of the fixed state, each next
    output's top 23 bits as a float in [0, 1)."""
    state = [0x910A2DEC89025CC1, 0xBEEB8DA1658EEC67, 0xF893A2EEFB32555E, 0x71C18690EE42C90B]
    rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & MASK64  # noqa: E731
    ratios = []
    for _ in range(count):
        s0, s1, s2, s3 = state
        out = (rotl((s0 + s3) & MASK64, 23) + s0) & MASK64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= (state[1] << 17) & MASK64
        state = [s0, s1, s2, rotl(s3, 45)]
        ratios.append(np.array([(out >> 41) | 0x3F800000], np.uint32).view(np.float32)[0] - np.float32(1))
    return ratios


def twin_speculative(weights, draft, prompt, eos, max_tokens):
    """Greedy speculative decoding over the twins: the draft's greedy candidates, each kept
    while target p / draft q of it reaches its fixed ratio; then the top token (the last of
    equal maxima) of the target's next row, or of the residual max(p - q, 0) at the first
    rejection; cut after EOS and at prompt + max_tokens."""
    def logits(w, seq):
        return w[toy.fnv1a(seq) % w.shape[0], len(seq) - 1]

    def softmax(row):
        e = np.exp(row - row.max()).astype(np.float32)
        return e / np.float32(e.sum(dtype=np.float64))

    def top(p):
        return len(p) - 1 - int(np.argmax(p[::-1]))

    seq = prompt + [int(np.argmax(logits(weights, prompt)))]
    while seq[-1] != eos and len(seq) < len(prompt) + max_tokens:
        candidates = []
        while len(candidates) < DRAFT_LENGTH and eos not in candidates:
            candidates.append(int(np.argmax(logits(draft, seq + candidates))))
        kept = []
        for candidate, ratio in zip(candidates, fixed_ratios(len(candidates))):
            p, q = softmax(logits(weights, seq + kept)), softmax(logits(draft, seq + kept))
            if not p[candidate] / q[candidate] >= ratio:
                kept.append(top(np.maximum(p - q, 0)))
                break
            kept.append(candidate)
        else:
            kept.append(top(softmax(logits(weights, seq + kept))))
        seq += cut_after(kept, eos)
    return seq[len(prompt):len(prompt) + max_tokens]


def test_flat_speculative_decoding_follows_the_fixed_ratios_and_residuals(tmp_path, monkeypatch):
    # Flat rows accept candidates the target does not rank first and take residual tokens: the
    # tokens are the twin's, not greedy search's, the same for every caller beside others.
    engine, weights, draft, eos = speculative_engine(tmp_path, monkeypatch, scale=1.0)
    prompts = PROMPTS + [[10, 40], [19, 4, 10], [2]]
    expected = [twin_speculative(weights, draft, prompt, eos, MAX_TOKENS) for prompt in prompts]
    assert any(tokens != cut_after(fx.greedy_chain(weights, prompt, MAX_TOKENS), eos)
               for prompt, tokens in zip(prompts, expected))
    with ThreadPoolExecutor(len(prompts)) as pool:
        together = list(pool.map(lambda prompt: run(engine, prompt, sampling(max_tokens=MAX_TOKENS), False)[0],
                                 prompts))
    assert [run(engine, prompt, sampling(max_tokens=MAX_TOKENS), False)[0] for prompt in prompts] == expected
    assert together == expected


def test_a_sampled_speculative_request_is_refused_and_the_next_one_served(speculative):
    engine, weights, _, eos = speculative
    with pytest.raises(ValueError):
        engine.generate(inputs(PROMPTS[1]), sampling(max_tokens=4, temperature=1.0))
    assert engine.is_alive()
    expected = cut_after(fx.greedy_chain(weights, PROMPTS[1], 4), eos)
    assert run(engine, PROMPTS[1], sampling(max_tokens=4), streamed=False) == (expected, finish(expected, eos))


def test_a_chunk_size_leaves_speculative_prompts_to_the_prefill_pipeline(tmp_path, monkeypatch):
    # The speculative policy chunks no prompt, though with a chunk size the verification
    # pipelines count toward the prompt limit: a prompt past the prefill pipeline is refused
    # rather than stopping the scheduler for every caller.
    config = fx.scheduler_config(prefill_chunk_size=8)
    engine, weights, _, eos = speculative_engine(tmp_path, monkeypatch, scheduler_config=config)
    with pytest.raises(ValueError, match=r"^unsupported input: sample sequence too long - max: 16, received: 17$"):
        engine.generate(inputs([5] * 17), sampling(max_tokens=4))
    expected = cut_after(fx.greedy_chain(weights, [5] * 16, 4), eos)
    assert run(engine, [5] * 16, sampling(max_tokens=4), streamed=False) == (expected, finish(expected, eos))
    assert engine.is_alive()


def test_speculative_verifications_bound_the_requests_served(tmp_path, monkeypatch):
    # A one-token bucket of 128 positions raises the max sequence length, but the verification
    # of the 3 speculative tokens and one more fits only the bucket over 60 cached tokens: past it
    # the scheduler would find no pipeline and stop for every caller.
    engine, weights, _, eos = speculative_engine(tmp_path, monkeypatch, eos=toy.UNREACHED_EOS,
                                                 target_buckets=[(fx.BATCH, 1, 127)])
    with pytest.raises(ValueError, match=r"^unsupported input: max_tokens \(55\) \+ prompt_len \(10\) is larger than "
                                         r"the max sequence length \(64\) of the buckets\.$"):
        engine.generate(inputs([5] * 10), sampling(max_tokens=55))
    expected = cut_after(fx.greedy_chain(weights, [5] * 10, 8), eos)
    assert run(engine, [5] * 10, sampling(max_tokens=8), streamed=False) == (expected, finish(expected, eos))
    assert engine.is_alive()


def draft_pipelines(prefill, decode):
    """The draft's prefill pipeline of `prefill` positions and its decode pipeline of `decode`."""
    return [toy.toy_pipelines(1, prefill, fx.VOCAB, prefix="draft")[0],
            toy.toy_pipelines(fx.BATCH, decode, fx.VOCAB, prefix="draft")[1]]


@pytest.mark.parametrize("prefill, decode, served, refused, message", [
    # The draft decodes over 32 positions where the target verifies over 64: its decodes bound
    # prompt + max_tokens as the target's verifications do, speculative tokens counted.
    (64, 32, [(10, 19), (1, 28)], [(10, 20), (1, 29)],
     r"max_tokens \({1}\) \+ prompt_len \({0}\) is larger than the max sequence length \(32\) of the buckets\."),
    # The draft's prefill of 8 takes the prompt and the first token; with max_tokens 1 the draft
    # never runs.
    (8, 64, [(7, 10), (8, 1), (16, 1)], [(8, 2), (16, 4)], r"sample sequence too long - max: 7, received: {0}"),
], ids=["decode", "prefill"])
def test_requests_past_the_drafts_pipelines_are_refused_and_the_others_served(tmp_path, monkeypatch, prefill, decode,
                                                                            served, refused, message):
    # A request the draft's pipelines cannot take would stop the scheduler for every caller.
    engine, weights, _, eos = speculative_engine(tmp_path, monkeypatch, eos=toy.UNREACHED_EOS,
                                                 draft_pipelines=draft_pipelines(prefill, decode))
    for length, max_tokens in refused:
        with pytest.raises(ValueError, match="^unsupported input: " + message.format(length, max_tokens) + "$"):
            engine.generate(inputs([5] * length), sampling(max_tokens=max_tokens))
        assert engine.is_alive()
    for length, max_tokens in served:
        prompt = [(3 * i + 1) % fx.VOCAB for i in range(length)]
        assert run(engine, prompt, sampling(max_tokens=max_tokens), streamed=False) == \
            (fx.greedy_chain(weights, prompt, max_tokens), "length"), (length, max_tokens)
    assert engine.is_alive()


def test_pipelines_named_for_the_draft_read_the_draft_file(speculative):
    _, weights, draft, _ = speculative
    alone = llm.NativeLLMEngine(**fx.engine_arguments(
        pipelines_with_metadata=toy.toy_pipelines(fx.BATCH, fx.ATTENTION, fx.VOCAB, prefix="draft")))
    for prompt in PROMPTS:
        (completion,) = alone.generate(inputs(prompt), sampling(max_tokens=MAX_TOKENS)).outputs
        assert completion.token_ids == fx.greedy_chain(draft, prompt, MAX_TOKENS)
    assert any(fx.greedy_chain(draft, p, MAX_TOKENS) != fx.greedy_chain(weights, p, MAX_TOKENS) for p in PROMPTS)


def log_with(capfd, *texts):
    """Both streams of the text log, without their colours, once each text is in it as often as
    it is given (or after 5 seconds): a sample's task logs its end after its caller has its
    answer."""
    log = ""
    deadline = time.monotonic() + 5
    while True:
        captured = capfd.readouterr()
        log += re.sub(r"\x1b\[[0-9;]*m", "", captured.out + captured.err)
        if all(log.count(text) >= texts.count(text) for text in texts) or time.monotonic() > deadline:
            return log
        time.sleep(0.01)


@pytest.mark.parametrize("draft_eos, stop", [
    ([2, 1], "assertion `left == right` failed\n  left: [1, 2]\n right: [2, 1]"),
    ("absent", "eos_token_id must exist"),
], ids=["other-order", "absent"])
def test_a_draft_whose_eos_ids_differ_terminates_the_engine(tmp_path, monkeypatch, capfd, draft_eos, stop):
    engine, _, _, _ = speculative_engine(tmp_path, monkeypatch, eos=[1, 2], draft_eos=draft_eos)
    capfd.readouterr()
    with pytest.raises(ValueError, match="^engine terminated$"):
        engine.generate(inputs(PROMPTS[0]), sampling(max_tokens=4))
    assert fx.wait_until_terminated(engine)
    # The stop of the sample's task is reported when its runtime lets go of it, at the latest
    # when the engine ends.
    del engine
    terminated = "velmora_generator::frontend: Velmora LLM Engine terminated - pending/subsequent requests will fail"
    log = log_with(capfd, terminated, stop)
    assert terminated in log
    assert stop in log


def test_a_model_without_eos_ids_fails_each_sample_and_serves_on(tmp_path, monkeypatch, capfd):
    fx.setup_mock(tmp_path, monkeypatch)
    hf_config = fx.hf_config()
    del hf_config["eos_token_id"]
    engine = llm.NativeLLMEngine(**fx.engine_arguments(hf_config=hf_config))
    capfd.readouterr()
    for _ in range(2):
        # The sample's own failure, not "engine terminated": the engine serves on.
        with pytest.raises(ValueError, match="^invalid configuration: eos_token_id must exist$"):
            engine.generate(inputs(PROMPTS[0]), sampling(max_tokens=4))
        assert engine.is_alive()
    # Its samples' tasks have logged their ends once the engine has ended: the log is read once
    # then (a read of the captured streams while the engine writes to them may lose a line).
    del engine
    gc.collect()
    failed = "Failed to run sample e=invalid configuration: eos_token_id must exist"
    log = log_with(capfd, failed, failed)
    assert log.count(failed) == 2
    assert "Velmora LLM Engine terminated" not in log
