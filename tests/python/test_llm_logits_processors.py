"""The request's logits processors beside the reference decoder's: on random rows without ties
each filter and the EOS suppression equal the reference's warper bit for bit. The repetition
penalty is left out on purpose: the engine applies it once per occurrence of a token, the
reference once per distinct token."""
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from transformers.generation.logits_process import (MinLengthLogitsProcessor, MinPLogitsWarper,
                                                    TemperatureLogitsWarper, TopKLogitsWarper,
                                                    TopPLogitsWarper)

from velmora.native_runtime import _test_support as hooks

ROWS = 200
VOCAB = 64
PROMPT = 5
EOS = [3, 17]


def sampling(**changes):
    fields = dict(n=1, best_of=1, repetition_penalty=1.0, temperature=1.0, top_p=1.0, top_k=None, min_p=0.0,
                  use_beam_search=False, length_penalty=1.0, early_stopping=False, max_tokens=16, min_tokens=0,
                  logprobs=None)
    return SimpleNamespace(**{**fields, **changes})


def processed(params, ids, rows, eos=EOS, prompt_length=PROMPT):
    out = hooks._llm_logits_process(params, prompt_length, eos, ids.astype(np.int32).tobytes(),
                                    rows.astype(np.float32).tobytes(), rows.shape[1])
    return np.frombuffer(out, dtype=np.float32).reshape(rows.shape)


@pytest.mark.parametrize("params, reference", [
    (sampling(temperature=0.7), TemperatureLogitsWarper(0.7)),
    (sampling(top_k=5), TopKLogitsWarper(5)),
    (sampling(top_p=0.9), TopPLogitsWarper(0.9)),
    (sampling(top_p=0.3), TopPLogitsWarper(0.3)),
    (sampling(min_p=0.2), MinPLogitsWarper(0.2)),
    (sampling(temperature=0.0, min_tokens=3), MinLengthLogitsProcessor(PROMPT + 3, EOS)),
], ids=["temperature", "top_k", "top_p_0.9", "top_p_0.3", "min_p", "min_length"])
def test_processors_equal_the_reference_on_random_rows(params, reference):
    rng = np.random.default_rng(11)
    rows = (rng.standard_normal((ROWS, VOCAB)) * 3).astype(np.float32)
    assert all(len(np.unique(row)) == VOCAB for row in rows)
    for length in (PROMPT, PROMPT + 2, PROMPT + 3, PROMPT + 6):
        ids = rng.integers(0, VOCAB, size=(ROWS, length))
        ours = processed(params, ids, rows)
        theirs = reference(torch.from_numpy(ids), torch.from_numpy(rows.copy())).numpy()
        np.testing.assert_array_equal(ours, theirs)


def test_refused_builds_and_ids_outside_the_vocabulary():
    rows = np.zeros((1, 4), dtype=np.float32)
    ids = np.zeros((1, 1))
    cases = [
        (sampling(repetition_penalty=-0.5), EOS, "invalid configuration: penalty must be strictly positive but was -0.5"),
        (sampling(min_p=1.5), EOS, "invalid configuration: min_p must be in [0, 1] but was 1.5"),
        (sampling(min_tokens=1), [-1],
         "invalid configuration: Expected a non-negative ID for the EOS token but got -1"),
        (sampling(min_tokens=1), [4], "unsupported input: EOS token id 4 is outside the vocabulary of 4 tokens"),
    ]
    for params, eos, message in cases:
        with pytest.raises(ValueError) as raised:
            processed(params, ids, rows, eos=eos)
        assert str(raised.value) == message


@pytest.mark.parametrize("min_tokens", [2**63, 2**64 - PROMPT, 2**64 - 1])
def test_a_minimum_length_past_the_64_bit_range_holds_the_eos_ids_back(min_tokens):
    # The prompt's length added to the minimum passes 2^64 - 1 for the last two: the sum must
    # not wrap round to a length the row already has.
    rows = np.zeros((1, VOCAB), dtype=np.float32)
    out = processed(sampling(temperature=0.0, min_tokens=min_tokens), np.zeros((1, PROMPT + 2)), rows)
    assert np.isneginf(out[0, EOS]).all() and (np.delete(out[0], EOS) == 0).all()
