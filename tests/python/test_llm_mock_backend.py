"""The mock backend from Python: its toy model computes, bit for bit, the logits of its numpy
twin (tests/python/llm_toy_model.py) over a scripted prefill and decode run whose KV blocks
change in mid-sequence, and a wrong KV index changes them."""
import itertools
import pathlib
import re

import numpy as np
import pytest

from velmora.native_runtime import _test_support as hooks

import llm_toy_model as toy

ATTENTION, BATCH, VOCAB, BLOCK = 32, 4, 64, 4


@pytest.fixture
def backend(tmp_path, monkeypatch):
    weights = toy.write_weights(tmp_path / "toy.safetensors", positions=ATTENTION, vocab=VOCAB)
    monkeypatch.setenv("MOCK_ENGINE_META_PATH",
                       str(toy.write_meta(tmp_path / "meta.json", tmp_path / "toy.safetensors", block_size=BLOCK)))
    built = hooks._llm_mock_backend(toy.toy_pipelines(BATCH, ATTENTION, VOCAB), toy.hf_config(),
                                    toy.generator_config(), 2)
    return built, toy.ToyModel(weights, block_size=BLOCK)


def run(backend, pipeline, inputs, is_prefill, samples):
    _, _, _, input_names, _, _ = pipeline
    outputs = backend.forward(pipeline[0], [inputs[name].tobytes() for name in input_names], is_prefill, samples)
    return np.frombuffer(outputs[0], dtype=np.float32)


class Blocks:
    """Slots of blocks of BLOCK tokens, the blocks handed out in a shuffled order."""
    def __init__(self, seed=1):
        self.free = list(np.random.default_rng(seed).permutation(np.arange(1, 400)))
        self.rows = {}

    def slot(self, sample, position):
        blocks = self.rows.setdefault(sample, [])
        if position // BLOCK == len(blocks):
            blocks.append(int(self.free.pop()))
        return blocks[position // BLOCK] * BLOCK + position % BLOCK


def prefill_inputs(prompt, slots):
    length = len(prompt)
    inputs = {name: np.zeros((1, ATTENTION), np.int32)
              for name in ("input_ids", "position_ids", "new_key_location", "new_value_location")}
    inputs["input_ids"][0, :length] = prompt
    inputs["position_ids"][0, :length] = np.arange(length)
    inputs["new_key_location"][0, :length] = slots
    inputs["new_value_location"][0, :length] = slots
    mask = np.zeros((1, ATTENTION, ATTENTION), np.bool_)
    for j in range(length):
        mask[0, j, :j + 1] = True
    inputs["causal_mask"] = mask
    return inputs


def decode_inputs(tokens, histories, new_slots):
    inputs = {name: np.zeros((BATCH, 1), np.int32)
              for name in ("input_ids", "position_ids", "new_key_location", "new_value_location")}
    past = np.zeros(BATCH * (ATTENTION - 1), np.int32)
    mask = np.zeros((BATCH, ATTENTION), np.bool_)
    for k, (token, history, slot) in enumerate(zip(tokens, histories, new_slots)):
        inputs["input_ids"][k, 0] = token
        inputs["position_ids"][k, 0] = len(history)
        inputs["new_key_location"][k, 0] = inputs["new_value_location"][k, 0] = slot
        past[k * (ATTENTION - 1):k * (ATTENTION - 1) + len(history)] = history
        mask[k, :len(history)] = True
        mask[k, -1] = True
    inputs.update(attention_mask=mask, past_valid_key_indices=past, past_valid_value_indices=past.copy())
    return inputs


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float32).view(np.uint32)


def test_the_toy_model_equals_its_numpy_twin_and_sees_wrong_indices(backend):
    mock, twin = backend
    assert mock.num_blocks == toy.MOCK_BLOCKS
    prefill, decode = sorted(mock.pipelines, key=lambda p: not p[1])
    assert prefill[1] and decode[2] == (BATCH, ATTENTION, ATTENTION - 1)
    blocks = Blocks()
    prompts = [[5, 9, 2], [7, 7, 7, 1, 3], [11, 4], [3, 1, 4, 1, 5, 9]]
    histories, last = [], []
    for sample, prompt in enumerate(prompts):
        slots = [blocks.slot(sample, p) for p in range(len(prompt))]
        inputs = prefill_inputs(prompt, slots)
        logits = run(mock, prefill, inputs, True, [sample + 1])
        expected = twin.forward(inputs, 1).reshape(-1)
        assert np.array_equal(bits(logits), bits(expected)), f"prefill of sample {sample}"
        histories.append(slots)
        last.append(int(np.argmax(logits)))
    assert np.any([np.any(row != 0) for row in [logits]])

    for step in range(20):
        new_slots = [blocks.slot(k, len(histories[k])) for k in range(BATCH)]
        inputs = decode_inputs(last, histories, new_slots)
        logits = run(mock, decode, inputs, False, [1, 2, 3, 4]).reshape(BATCH, VOCAB)
        expected = twin.forward(inputs, 1).reshape(BATCH, VOCAB)
        assert np.array_equal(bits(logits), bits(expected)), f"decode step {step}"
        for k in range(BATCH):
            histories[k].append(new_slots[k])
        last = [int(t) for t in np.argmax(logits, axis=1)]
    assert len({tuple(row) for row in bits(logits)}) == BATCH, "the rows differ"

    new_slots = [blocks.slot(k, len(histories[k])) for k in range(BATCH)]
    inputs = decode_inputs(last, histories, new_slots)
    expected = twin.forward(inputs, 1).reshape(BATCH, VOCAB)
    past = inputs["past_valid_key_indices"]
    past[[0, 1]] = past[[1, 0]]
    swapped = run(mock, decode, inputs, False, [1, 2, 3, 4]).reshape(BATCH, VOCAB)
    assert not np.array_equal(bits(swapped[0]), bits(expected[0])), "a swapped pair of KV indices shows"
    assert np.array_equal(bits(swapped[1:]), bits(expected[1:]))


def test_a_toy_model_whose_vocabulary_differs_from_the_logits_is_refused(tmp_path, monkeypatch):
    toy.write_weights(tmp_path / "toy.safetensors", positions=ATTENTION, vocab=VOCAB + 1)
    monkeypatch.setenv("MOCK_ENGINE_META_PATH", str(toy.write_meta(tmp_path / "meta.json", tmp_path / "toy.safetensors")))
    with pytest.raises(ValueError, match="the toy model's weights have 65 tokens, the logits 64"):
        hooks._llm_mock_backend(toy.toy_pipelines(BATCH, ATTENTION, VOCAB), toy.hf_config(), toy.generator_config(), 2)


def test_the_cost_model_is_asked_through_python(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(pathlib.Path(__file__).resolve().parents[2] / "platform" / "cost-estimator"))
    import e2e_cost_estimator as estimator
    estimator.reset()
    monkeypatch.setenv("MOCK_ENGINE_META_PATH", str(tmp_path / "meta.json"))
    (tmp_path / "meta.json").write_text('{"model_type": "Llama3_1_8b", "beam_width": 2, "dma_throughput_per_pe": 163,'
                                        ' "eos_token_id": 1, "token_generating_strategy": "Infinite"}')
    mock = hooks._llm_mock_backend(toy.toy_pipelines(BATCH, ATTENTION, VOCAB, layers=8), toy.hf_config(layers=8),
                                   toy.generator_config(), 2)
    assert len(estimator.calls) == 2 * 30000
    model, phase, position, kwargs = next(call for call in estimator.calls if call[1] == "decode")
    assert (model, position) == ("llama3_1_8b", "first")
    assert kwargs["batch"] == BATCH // 2 and kwargs["kv_cache_len"] == ATTENTION - 1 and kwargs["num_pe"] == 4
    assert all(p[5] is not None for p in mock.pipelines)
    estimator.set_fault("raise")
    try:
        with pytest.raises(ValueError, match="the raise fault is on"):
            hooks._llm_mock_backend(toy.toy_pipelines(BATCH, ATTENTION, VOCAB, layers=8), toy.hf_config(layers=8),
                                    toy.generator_config(), 2)
    finally:
        estimator.reset()


# Samples keep their targets for the life of the process: each case gets new ids.
FRESH_SAMPLES = itertools.count(700000)
FIELDS = '"beam_width": 1, "dma_throughput_per_pe": 163, "eos_token_id": 7'


class Index:
    """An integer only through the integer-index protocol."""
    def __index__(self):
        return 3000


@pytest.mark.parametrize("answer, outcome", [
    (("5",), "TypeError: 'str' object cannot be interpreted as an integer"),
    ((5000.0,), "TypeError: 'float' object cannot be interpreted as an integer"),
    ((-1,), "OverflowError: can't convert negative int to unsigned"),
    ((2 ** 64,), "OverflowError: int too big to convert"),
    ((np.int64(3000),), 18),
    ((Index(),), 18),
])
def test_the_cost_models_count_is_an_unsigned_integer(tmp_path, monkeypatch, answer, outcome):
    monkeypatch.syspath_prepend(str(pathlib.Path(__file__).resolve().parents[2] / "platform" / "cost-estimator"))
    import e2e_cost_estimator as estimator
    estimator.reset()
    monkeypatch.setenv("MOCK_ENGINE_META_PATH", str(tmp_path / "meta.json"))
    (tmp_path / "meta.json").write_text('{"model_type": "Gptj", "beam_width": 1, "dma_throughput_per_pe": 163,'
                                        ' "eos_token_id": 1, "token_generating_strategy": "Infinite"}')
    estimator.answer = answer
    try:
        build = lambda: hooks._llm_mock_backend(toy.toy_pipelines(BATCH, ATTENTION, VOCAB, layers=8),  # noqa: E731
                                                toy.hf_config(layers=8), toy.generator_config(), 2)
        if isinstance(outcome, str):
            with pytest.raises(ValueError, match=re.escape("python runtime error: " + outcome)):
                build()
        else:
            # (first + last + mid x (8 layers - 4)) / 1000 microseconds.
            assert [p[5] for p in build().pipelines] == [outcome, outcome]
    finally:
        estimator.reset()


def mock_from(tmp_path, monkeypatch, text):
    (tmp_path / "meta.json").write_text(text)
    monkeypatch.setenv("MOCK_ENGINE_META_PATH", str(tmp_path / "meta.json"))
    return hooks._llm_mock_backend(toy.toy_pipelines(BATCH, ATTENTION, VOCAB), toy.hf_config(),
                                   toy.generator_config(), 2)


@pytest.mark.parametrize("text, fault", [
    ('{%s, "beam_width": 2, "token_generating_strategy": "Infinite"}' % FIELDS, "a key is given twice"),
    ('{%s, "token_generating_strategy": {"Fixed": 3, "Uniform": [1, 2]}}' % FIELDS,
     "token_generating_strategy: an object with exactly one key expected"),
    ('{%s, "token_generating_strategy": {"Fixed": 3, "Fixed": 4}}' % FIELDS,
     "token_generating_strategy: an object with exactly one key expected"),
    ('{%s, "token_generating_strategy": {}}' % FIELDS,
     "token_generating_strategy: an object with exactly one key expected"),
    ('{%s, "token_generating_strategy": {"Infinite": 5}}' % FIELDS, "Infinite's value must be null"),
    ('{%s, "token_generating_strategy": {"Infinite": []}}' % FIELDS, "Infinite's value must be null"),
    ('{%s, "token_generating_strategy": {"Uniform": [4, 4, 4]}}' % FIELDS,
     "Uniform takes an array of exactly two values"),
    ('{%s, "token_generating_strategy": {"Gaussian": [1.0, 2.0, 3.0]}}' % FIELDS,
     "Gaussian takes an array of exactly two values"),
    ('{"model_type": {"Gptj": 1}, %s, "token_generating_strategy": "Infinite"}' % FIELDS,
     "model_type: a model type's value must be null"),
    ('{"model_type": {"Gptj": null, "Bert": null}, %s, "token_generating_strategy": "Infinite"}' % FIELDS,
     "model_type: an object with exactly one key expected"),
    # An unknown model type is quoted, and the six names are listed in declaration order.
    ('{"model_type": "gptj", %s, "token_generating_strategy": "Infinite"}' % FIELDS,
     "model_type: unknown enum variant `gptj`, expected one of `Gptj`, `Bert`, `Llama2_70b`, `Llama3_1_8b`, "
     "`Llama3_1_70b`, `Exaone3_8b`"),
    ('[{"Llama3": null}, 1, 163, 7, "Infinite"]', "unknown enum variant `Llama3`, expected one of `Gptj`, "),
    ('[null, 1, 163, 7]', "an array of exactly 5 values (6 with a toy model) expected, not 4"),
    ('[null, 1, 163, 7, "Infinite", null, 0]', "an array of exactly 5 values (6 with a toy model) expected, not 7"),
    ('[null, 1, 163, 7, {"Uniform": [1, 2, 3]}]', "Uniform takes an array of exactly two values"),
    ('[null, -1, 163, 7, "Fixed"]', "field errors (1: value is out of bounds, 4: missing enum variant content)"),
])
def test_metadata_of_a_wrong_form_is_refused(tmp_path, monkeypatch, text, fault):
    with pytest.raises(ValueError, match="the mock engine metadata cannot be read: .*" + re.escape(fault)):
        mock_from(tmp_path, monkeypatch, text)


@pytest.mark.parametrize("text, tokens", [
    ('[null, 2, 163, 7, {"Fixed": 0}]', [7, 7, 7, 7]),
    ('[null, 1, 163, 7, {"Fixed": 0}, null]', [7, 7, 42, 42]),
    ('[{"Gptj": null}, 2, 163, 7, {"Uniform": [0, 0]}]', None),
    ('{"eos_token_id": 9, "token_generating_strategy": {"Fixed": 0}, "beam_width": 2, "model_type": null,'
     ' "dma_throughput_per_pe": 1, "unknown": {"a": 1, "a": 2}}', [9, 9, 9, 9]),
])
def test_metadata_reads_as_an_object_or_an_array_in_field_order(tmp_path, monkeypatch, text, tokens):
    if tokens is None:  # a model type needs a deeper model to be built; the form itself was read
        with pytest.raises(ValueError, match="needs a model of at least 4 layers"):
            mock_from(tmp_path, monkeypatch, text)
        return
    mock = mock_from(tmp_path, monkeypatch, text)
    decode = next(p for p in mock.pipelines if not p[1])
    inputs = decode_inputs([0] * BATCH, [[] for _ in range(BATCH)], [0] * BATCH)
    samples = [next(FRESH_SAMPLES), next(FRESH_SAMPLES)]
    logits = run(mock, decode, inputs, False, samples).reshape(BATCH, VOCAB)
    assert [int(t) for t in np.argmax(logits, axis=1)] == tokens
