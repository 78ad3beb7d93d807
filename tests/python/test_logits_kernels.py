"""The logits kernels of the decoding strategies on vocabulary-sized rows, on the scalar path and,
where the processor has it, the AVX2 path: each row's argmax is numpy.argmax's, and its softmax
lies within 1e-6 relative of the softmax computed in double precision from the same f32
differences x - max (whose rounding the kernel's formula keeps), and within 5e-5 of
torch.softmax (one thread), whose f32 sum over a row of this length is itself off by 2e-6 to
3e-5."""
from pathlib import Path

import numpy as np
import pytest
import torch

from velmora.native_runtime import _test_support as hooks

VOCABULARY = 128256
ROWS = 1000
ROWS_PER_CALL = 50


def has_avx2():
    return "avx2" in Path("/proc/cpuinfo").read_text().split()


PATHS = ["scalar"] + (["avx2"] if has_avx2() else [])


def exact_softmax(rows):
    shifted = (rows - rows.max(axis=1, keepdims=True)).astype(np.float64)
    e = np.exp(shifted)
    return e / e.sum(axis=1, keepdims=True)


@pytest.mark.parametrize("path", PATHS)
def test_vocabulary_rows_match_numpy_and_torch(path):
    rng = np.random.default_rng(81)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        for _ in range(ROWS // ROWS_PER_CALL):
            rows = rng.standard_normal((ROWS_PER_CALL, VOCABULARY), dtype=np.float32) * np.float32(4)
            ids = hooks._llm_logits_rows("argmax", rows.tobytes(), VOCABULARY, path)
            assert ids == np.argmax(rows, axis=1).tolist()
            written = hooks._llm_logits_rows("softmax", rows.tobytes(), VOCABULARY, path)
            probabilities = np.frombuffer(written, dtype=np.float32).reshape(rows.shape)
            np.testing.assert_allclose(probabilities, exact_softmax(rows), rtol=1e-6, atol=0)
            expected = torch.softmax(torch.from_numpy(rows), dim=1).numpy()
            np.testing.assert_allclose(probabilities, expected, rtol=5e-5, atol=0)
    finally:
        torch.set_num_threads(threads)


@pytest.mark.skipif(not has_avx2(), reason="no AVX2 on this processor")
def test_paths_give_the_same_softmax_bits():
    # Random vocabulary rows, and a row whose sum rounds to a float only when its terms are
    # added in index order: exp(0) = 1, a term just below 2^-24, then terms near 2^-54 that a
    # sum of 1 or more drops one by one but that add up to about 2^-40 in vector lanes.
    rng = np.random.default_rng(7)
    rows = rng.standard_normal((4, VOCABULARY), dtype=np.float32) * np.float32(4)
    crafted = np.full(VOCABULARY, np.float32(-54 * np.log(2)), dtype=np.float32)
    crafted[0] = 0
    crafted[1] = np.uint32(0xC1851592).view(np.float32)
    rows = np.vstack([rows, crafted[None, :]])
    scalar = hooks._llm_logits_rows("softmax", rows.tobytes(), VOCABULARY, "scalar")
    vector = hooks._llm_logits_rows("softmax", rows.tobytes(), VOCABULARY, "avx2")
    assert np.frombuffer(vector, dtype=np.uint32).tolist() == np.frombuffer(scalar, dtype=np.uint32).tolist()
    assert np.frombuffer(scalar, dtype=np.float32).reshape(rows.shape)[-1, 0] == 1.0
