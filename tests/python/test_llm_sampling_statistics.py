"""Random sampling's draws against the distributions its processors define. The toy model here
has a single hash row, so its logits depend on the position alone and every sample at a
position draws from the same row. Thousands of draws under a fixed seed are counted and held to
the processed distribution by Pearson's chi-square (bins expected below 5 pooled) at its 1e-6
tail, so that only a wrong distribution fails; a token the processors remove must never be
drawn. The one unseeded test compares whole processes, whose system-seeded streams must differ."""
import json
import math
import os
import pathlib
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from safetensors.numpy import save_file

from velmora.native_runtime import _test_support as hooks
from velmora.native_runtime import llm

import llm_fixtures as fx
import llm_toy_model as toy
from llm_fixtures import inputs, sampling

V = fx.VOCAB
DRAWS = 20000
PROMPT = [3, 5]
ROW = (np.random.default_rng(3).standard_normal(V) * 1.5).astype(np.float32)


@pytest.fixture(autouse=True)
def seeded():
    hooks._llm_seed_sampling(7)
    yield
    hooks._llm_seed_sampling(None)


@pytest.fixture
def engine_for(tmp_path, monkeypatch):
    """An engine whose logits at position j are `rows[j]` (one row: every position), with the
    EOS id `eos`."""
    def make(rows, eos=toy.UNREACHED_EOS):
        weights = np.zeros((1, fx.ATTENTION, V), dtype=np.float32)
        weights[0] = rows
        save_file({"W": weights}, str(tmp_path / "toy.safetensors"))
        monkeypatch.setenv("MOCK_ENGINE_META_PATH",
                           str(toy.write_meta(tmp_path / "meta.json", tmp_path / "toy.safetensors")))
        return llm.NativeLLMEngine(**fx.engine_arguments(hf_config={**fx.hf_config(), "eos_token_id": eos}))
    return make


def softmax(logits):
    logits = np.asarray(logits, dtype=np.float64)
    weights = np.exp(logits - logits.max())
    return weights / weights.sum()


def assert_fits(tokens, p, what=""):
    """The drawn tokens fit the probabilities `p`: none where p is 0, and a chi-square below
    its 1e-6 upper quantile (Wilson-Hilferty)."""
    counts = np.bincount(tokens, minlength=len(p)).astype(float)
    assert not counts[p == 0].any(), f"{what}: drew removed tokens {np.nonzero(counts * (p == 0))[0]}"
    expected = len(tokens) * p
    small = (expected < 5) & (p > 0)
    observed = np.append(counts[expected >= 5], counts[small].sum())
    expected = np.append(expected[expected >= 5], expected[small].sum())
    observed, expected = observed[expected > 0], expected[expected > 0]
    df = len(expected) - 1
    if df == 0:
        return
    chi2 = ((observed - expected) ** 2 / expected).sum()
    limit = df * (1 - 2 / (9 * df) + 4.753 * math.sqrt(2 / (9 * df))) ** 3
    assert chi2 < limit, f"{what}: chi-square {chi2:.1f} over {df} degrees of freedom"


def assert_agrees_by_chance(agree, chance):
    """Pairs of draws agree as often as independent ones, within five standard errors."""
    assert abs(agree.mean() - chance) < 5 * math.sqrt(chance * (1 - chance) / agree.size) + 0.01


def only(tokens_and_probabilities):
    p = np.zeros(V)
    for token, probability in tokens_and_probabilities.items():
        p[token] = probability
    return p / p.sum()


def first_tokens(engine, count, prompt=PROMPT, **params):
    outputs = engine.generate(inputs([list(prompt)] * count), sampling(max_tokens=1, **params))
    return np.array([output.outputs[0].token_ids[0] for output in outputs]), outputs


def filtered(temperature, top_k, top_p):
    """The row after temperature, top-k and top-p by their rules, as probabilities."""
    logits = ROW.astype(np.float64) / temperature
    logits = np.where(logits >= np.sort(logits)[-top_k], logits, -np.inf)
    order = np.argsort(logits, kind="stable")
    logits[order[np.cumsum(softmax(logits)[order]) <= 1 - top_p]] = -np.inf
    return softmax(logits)


def with_logits(values):
    """A row of -60 except the given (token: logit) entries."""
    row = np.full(V, -60.0, dtype=np.float32)
    for token, value in values.items():
        row[token] = value
    return row


TIED_TOP = ROW.copy()
TIED_TOP[np.argsort(ROW)[-2]] = ROW.max()
TOP_TWO = np.argsort(ROW)[-2:]
# Probabilities 0.5, 0.3, 0.15 and 0.05; from the least probable up the running sums are 0.05,
# 0.2, 0.5 and 1: the token whose sum passes 1 - top_p stays.
QUARTET = with_logits(dict(zip((10, 11, 12, 13), np.log([0.5, 0.3, 0.15, 0.05]))))
# 0.4 and three tokens of 0.2: among equal logits the lower id counts first and goes first.
TIED_QUARTET = with_logits(dict(zip((10, 11, 12, 13), np.log([0.4, 0.2, 0.2, 0.2]))))
TIED_KTH = np.full(V, -1.0, dtype=np.float32)
TIED_KTH[[4, 9, 20, 30, 40]] = [3.0, 2.5, 2.0, 2.0, 2.0]
MIN_P_ROW = with_logits(dict(zip((1, 2, 3, 4, 5), np.log([0.4, 0.25, 0.15, 0.11, 0.09]))))
PENALISED = ROW.copy()
PENALISED[[3, 5, 7]] = [2.0, -1.0, 3.0]
PENALTY_APPLIED = PENALISED.copy()
PENALTY_APPLIED[[3, 5, 7]] = [1.0, -2.0, 0.75]

CASES = {
    "plain": (ROW, PROMPT, dict(temperature=1.0), softmax(ROW)),
    "temperature 0.5": (ROW, PROMPT, dict(temperature=0.5), softmax(ROW.astype(np.float64) / 0.5)),
    "temperature 3": (ROW, PROMPT, dict(temperature=3.0), softmax(ROW.astype(np.float64) / 3)),
    "temperature 50": (ROW, PROMPT, dict(temperature=50.0), softmax(ROW.astype(np.float64) / 50)),
    # The lowest sampled temperature: the tied maxima halve the draws.
    "temperature 1e-5, tied top": (TIED_TOP, PROMPT, dict(temperature=1e-5), only({t: 1 for t in TOP_TWO})),
    "top_k 3, tied third": (TIED_KTH, PROMPT, dict(temperature=1.0, top_k=3),
                            softmax(np.where(TIED_KTH >= 2, TIED_KTH, -np.inf))),
    "top_p 0.75": (QUARTET, PROMPT, dict(temperature=1.0, top_p=0.75), only({10: 0.5, 11: 0.3})),
    "top_p 0.45": (QUARTET, PROMPT, dict(temperature=1.0, top_p=0.45), only({10: 0.5})),
    "top_p 0.9": (QUARTET, PROMPT, dict(temperature=1.0, top_p=0.9), only({10: 0.5, 11: 0.3, 12: 0.15})),
    "top_p 0.65, tied": (TIED_QUARTET, PROMPT, dict(temperature=1.0, top_p=0.65), only({10: 0.4, 12: 0.2, 13: 0.2})),
    "min_p 0.3": (MIN_P_ROW, PROMPT, dict(temperature=1.0, min_p=0.3), only({1: 0.4, 2: 0.25, 3: 0.15})),
    "min_p 1, tied top": (with_logits({1: 2.0, 2: 2.0, 3: 1.0}), PROMPT, dict(temperature=1.0, min_p=1.0),
                          only({1: 1, 2: 1})),
    # Token 3's positive logit is divided, 5's negative one multiplied, 7's divided twice.
    "repetition penalty": (PENALISED, [3, 5, 7, 7], dict(temperature=1.0, repetition_penalty=2.0),
                           softmax(PENALTY_APPLIED)),
    "temperature, top_k, top_p and min_p": (
        ROW, PROMPT, dict(temperature=0.7, top_k=10, top_p=0.9, min_p=0.05),
        (lambda p: only(dict(enumerate(np.where(p >= 0.05 * p.max(), p, 0)))))(filtered(0.7, 10, 0.9))),
}


@pytest.mark.parametrize("row, prompt, params, expected", CASES.values(), ids=CASES.keys())
def test_draws_follow_the_processed_distribution(engine_for, row, prompt, params, expected):
    tokens, _ = first_tokens(engine_for(row), DRAWS, prompt, **params)
    assert_fits(tokens, expected)


def test_logprobs_rank_the_distribution_the_token_was_drawn_from(engine_for):
    p = filtered(0.7, 10, 0.9)
    ranked = sorted(range(V), key=lambda t: (-p[t], t))[:2]
    tokens, outputs = first_tokens(engine_for(ROW), 2000, temperature=0.7, top_k=10, top_p=0.9, logprobs=2)
    appended = 0
    for token, output in zip(tokens, outputs):
        (entries,) = output.outputs[0].logprobs
        ids = [entry[0] for entry in entries]
        assert ids[:2] == ranked
        if token not in ranked:
            assert ids[2:] == [token]
            appended += 1
        else:
            assert len(ids) == 2
        np.testing.assert_allclose([value for _, value in entries], np.log(p[ids]), rtol=1e-5)
    # A chosen token outside the two most probable is listed after them.
    assert appended > 0


def test_batched_and_concurrent_callers_draw_from_their_own_rows(engine_for):
    rows = (np.random.default_rng(4).standard_normal((fx.ATTENTION, V)) * 1.5).astype(np.float32)
    engine = engine_for(rows)
    steps = 4
    callers = [(2, 1.0), (3, 0.5), (4, 2.0), (5, 1.0)]

    def call(length, temperature):
        outputs = engine.generate(inputs([[3] * length] * 2000), sampling(temperature=temperature, max_tokens=steps))
        return np.array([output.outputs[0].token_ids for output in outputs])

    with ThreadPoolExecutor(len(callers)) as pool:
        drawn = list(pool.map(lambda caller: call(*caller), callers))
    for (length, temperature), tokens in zip(callers, drawn):
        p = [softmax(rows[length - 1 + step].astype(np.float64) / temperature) for step in range(steps)]
        for step in range(steps):
            assert_fits(tokens[:, step], p[step], f"prompt {length}, step {step}")
            # Neighbouring callers, and a caller's neighbouring steps, agree only as often as
            # independent draws do.
            assert_agrees_by_chance(tokens[1:, step] == tokens[:-1, step], p[step] @ p[step])
            if step:
                assert_agrees_by_chance(tokens[:, step] == tokens[:, step - 1], p[step] @ p[step - 1])


def test_the_repetition_penalty_follows_the_generated_tokens(engine_for):
    engine = engine_for(ROW)
    for penalty in (2.0, 0.5):
        outputs = engine.generate(inputs([[3, 5, 3]] * DRAWS),
                                  sampling(temperature=1.0, max_tokens=2, repetition_penalty=penalty))
        tokens = np.array([output.outputs[0].token_ids for output in outputs])

        def penalised(seen):
            logits = ROW.astype(np.float64)
            for token in seen:
                logits[token] = logits[token] * penalty if logits[token] < 0 else logits[token] / penalty
            return softmax(logits)

        assert_fits(tokens[:, 0], penalised([3, 5, 3]))
        # The second draw comes from the row penalised by the first token as well: its counts
        # meet the mixture of those rows.
        mixture = sum(np.count_nonzero(tokens[:, 0] == first) * penalised([3, 5, 3, first])
                      for first in np.unique(tokens[:, 0])) / len(tokens)
        assert_fits(tokens[:, 1], mixture, f"penalty {penalty}")


def test_min_tokens_hold_the_eos_back_then_let_it_be_drawn(engine_for):
    eos = int(np.argmax(ROW))
    outputs = engine_for(ROW, eos=eos).generate(inputs([PROMPT] * 5000),
                                                sampling(temperature=1.0, max_tokens=8, min_tokens=3))
    sequences = [output.outputs[0].token_ids for output in outputs]
    held = softmax(np.where(np.arange(V) == eos, -np.inf, ROW))
    for step in range(3):
        assert_fits(np.array([tokens[step] for tokens in sequences]), held, f"step {step}")
    assert_fits(np.array([tokens[3] for tokens in sequences]), softmax(ROW), "step 3")
    for tokens, output in zip(sequences, outputs):
        assert (output.outputs[0].finish_reason == "stop") == (tokens[-1] == eos)
        assert eos not in tokens[:-1]


UNSEEDED_DRAWS = r"""
import json, sys
sys.path[:0] = {paths!r}
import llm_fixtures as fx
from velmora.native_runtime import llm
engine = llm.NativeLLMEngine(**fx.engine_arguments())
outputs = engine.generate(fx.inputs([[3, 5]] * 500), fx.sampling(temperature=1.0, max_tokens=8))
print(json.dumps([output.outputs[0].token_ids for output in outputs]))
"""


def test_unseeded_processes_and_callers_do_not_repeat_each_other(engine_for):
    # Every draw of a process comes from one distribution, so the counts of two processes whose
    # generators repeated one stream would match almost exactly, whatever samples the words went
    # to: their two-sample chi-square must reach the lower tail of independent counts.
    engine_for(ROW)
    env = {**os.environ, "VELMORA_LOG": "off"}
    script = UNSEEDED_DRAWS.format(paths=[str(pathlib.Path(__file__).resolve().parent)])
    first, second = (np.array(json.loads(subprocess.run([sys.executable, "-c", script], env=env, check=True,
                                                         capture_output=True, text=True, timeout=120).stdout))
                     for _ in range(2))
    for tokens in (first, second):
        assert_fits(tokens.ravel(), softmax(ROW))
    a, b = (np.bincount(tokens.ravel(), minlength=V).astype(float) for tokens in (first, second))
    large = a + b >= 10
    a, b = np.append(a[large], a[~large].sum()), np.append(b[large], b[~large].sum())
    a, b = a[a + b > 0], b[a + b > 0]
    df = len(a) - 1
    assert ((a - b) ** 2 / (a + b)).sum() > df * (1 - 2 / (9 * df) - 4.753 * math.sqrt(2 / (9 * df))) ** 3
    # Callers of one process agree only by chance.
    assert_agrees_by_chance(first[1:] == first[:-1], (softmax(ROW) ** 2).sum())
