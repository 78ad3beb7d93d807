"""`NativeLLMEngine` on the NPU backend ("velmora_rt_v2") over an emulated card, with the bigram
model of llm_bigram.py: greedy generation from the tokenizer's padded batch equals the numpy
argmax chain and transformers' `generate` over the same weights, the tokens decode to the
chain's words, and a second run reuses the plans the first one made; an encoder pipeline of the
same kind answers `bert_unsplit_forward` with its scores on the caller's padded grid.

The engine runs in a child interpreter started with the emulator's libraries on its library
path (the loader reads the path once, when the process starts), beside a device tree of its own."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import llm_bigram as bigram
from emulated_card import library_path

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
EMULATOR = BUILD / "platform" / "npu-emulator"
MAX_TOKENS = 32

PROMPTS = ["kara", "lode mifi", "nugo pehu rija", "soke", "tuli kara lode", "mija nuke", "pefi", "rigo sohu tuja kali"]

# Generates twice from the padded batch of argv[2] (JSON: input_ids, attention_mask) over the
# model in argv[1]; prints, as JSON after "RESULT ", the tokens of each run and the plans each
# segment's program keeps cached after it.
CHILD = textwrap.dedent("""
    import json, sys
    from types import SimpleNamespace
    sys.path.insert(0, sys.argv[3])
    import llm_bigram as bigram
    from velmora.native_runtime import _test_support as hooks
    from velmora.native_runtime import llm

    directory, batch = sys.argv[1], json.loads(sys.argv[2])
    engine = llm.NativeLLMEngine(**bigram.engine_arguments(
        bigram.pipelines(f"{directory}/bigram.safetensors", hooks.compiled_ir)))
    inputs = SimpleNamespace(**batch)
    runs = []
    for run in range(2):
        outputs = engine.generate(inputs, bigram.sampling(%d))
        runs.append([[[o.outputs[0].token_ids, o.outputs[0].finish_reason] for o in outputs],
                     sorted((k, plans) for k, (plans, runs) in hooks._llm_engine_npu_segments(engine).items())])
    print("RESULT " + json.dumps(runs), flush=True)
""" % MAX_TOKENS)


def transformers_tokens(weights, batch):
    """The tokens transformers' greedy `generate` adds to each row, up to and with "[EOS]"."""
    import torch
    from transformers import GenerationMixin, PretrainedConfig, PreTrainedModel
    from transformers.modeling_outputs import CausalLMOutput

    class BigramConfig(PretrainedConfig):
        model_type = "velmora-test-bigram"

    class BigramLM(PreTrainedModel, GenerationMixin):
        config_class = BigramConfig

        def __init__(self, config):
            super().__init__(config)
            self.table = torch.nn.Embedding(bigram.VOCAB, bigram.VOCAB)

        def forward(self, input_ids, attention_mask=None, **unused):
            return CausalLMOutput(logits=self.table(input_ids))

    torch.set_num_threads(1)
    model = BigramLM(BigramConfig(vocab_size=bigram.VOCAB))
    with torch.no_grad():
        model.table.weight.copy_(torch.from_numpy(weights))
    out = model.generate(torch.tensor(batch["input_ids"]), attention_mask=torch.tensor(batch["attention_mask"]),
                         max_new_tokens=MAX_TOKENS, do_sample=False, eos_token_id=bigram.EOS,
                         pad_token_id=bigram.EOS, use_cache=False)
    width = len(batch["input_ids"][0])
    rows = []
    for row in out[:, width:].tolist():
        rows.append(row[:row.index(bigram.EOS) + 1] if bigram.EOS in row else row)
    return rows


@pytest.fixture
def card(tmp_path):
    root = tmp_path / "devices"
    subprocess.run([str(EMULATOR / "velmora-emu-mkdev"), "--root", str(root), "--chips", "1"], check=True,
                   capture_output=True)
    return {**os.environ, "VELMORA_DEVICE_ROOT": str(root), "NPU_ARCH": "morvanth", "VELMORA_LOG_LEVEL": "warn",
            "LD_LIBRARY_PATH": library_path(EMULATOR / "lib")}


def test_greedy_generation_on_the_card_equals_numpy_and_transformers(card, tmp_path):
    weights = bigram.write_model(tmp_path)
    tokenizer = bigram.fast_tokenizer(tmp_path / "tokenizer.json")
    encoded = tokenizer(PROMPTS, padding=True)
    batch = {"input_ids": encoded["input_ids"], "attention_mask": encoded["attention_mask"]}
    assert any(0 in row for row in batch["attention_mask"]), "the batch is padded"

    child = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), json.dumps(batch),
                            str(pathlib.Path(__file__).parent)], env=card, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-5000:]
    result = next(line for line in child.stdout.splitlines() if line.startswith("RESULT "))
    (first, first_plans), (second, second_plans) = json.loads(result.removeprefix("RESULT "))

    prompts = [tokenizer(prompt)["input_ids"] for prompt in PROMPTS]
    chains = [bigram.greedy_chain(weights, prompt, MAX_TOKENS) for prompt in prompts]
    assert [tokens for tokens, _ in first] == chains
    assert [reason for _, reason in first] == ["stop" if chain[-1] == bigram.EOS else "length" for chain in chains]
    assert transformers_tokens(weights, batch) == chains
    assert second == first
    assert [tokenizer.decode(tokens, skip_special_tokens=True) for tokens, _ in first] == [
        " ".join(bigram.WORDS[t] for t in chain if t != bigram.EOS) for chain in chains]
    assert len({tuple(chain) for chain in chains}) > 1 and any(len(chain) > 3 for chain in chains)

    # Both segments keep plans, and the second generate ran on the very plans the first left.
    assert len(first_plans) == 2 and all(address for _, address in first_plans)
    assert second_plans == first_plans


# `bert_unsplit_forward` over the encoder pipeline of width 8 with the scores in argv[1]: the
# results of the cases of argv[2] (JSON: input_ids, token_type_ids, attention_mask), each an
# array as a list or the ValueError's text, as JSON after "RESULT ".
BERT_CHILD = textwrap.dedent("""
    import json, sys
    from types import SimpleNamespace
    sys.path.insert(0, sys.argv[3])
    import llm_bigram as bigram
    from velmora.native_runtime import _test_support as hooks
    from velmora.native_runtime import llm

    engine = llm.NativeLLMEngine(**bigram.engine_arguments(
        bigram.encoder_pipelines(sys.argv[1], hooks.compiled_ir, 8), bigram.BERT, "BertForQuestionAnswering"))
    results = []
    for case in json.loads(sys.argv[2]):
        try:
            scores = engine.bert_unsplit_forward(SimpleNamespace(**case))
            results.append([str(scores.dtype), list(scores.shape), scores.tolist()])
        except ValueError as error:
            results.append(str(error))
    # The spans of the last two cases (a batch and a flat row), and of the batch left-padded.
    def spans(outputs):
        return [[[c.index, c.token_ids, c.logprobs, c.finish_reason] for c in o.outputs] for o in outputs]
    batch, flat = json.loads(sys.argv[2])[-2:]
    padded = {key: [[0, 0] + row for row in rows] for key, rows in batch.items()}
    flat_output = engine.bert_forward(SimpleNamespace(**flat))
    results.append([spans(engine.bert_forward(SimpleNamespace(**batch))), [type(flat_output).__name__,
                    isinstance(flat_output, llm.NativeRequestOutput)],
                    spans([flat_output]), spans(engine.bert_forward(SimpleNamespace(**padded)))])
    # The id the next sample would take: one per sample started.
    results.append(hooks._llm_engine_take_sample_id(engine))
    # A short first row behind more longer rows than the engine has output buffers: the longer
    # ones are served first, and their answers must not keep the buffers the first row needs.
    rows = [[5, 0, 0, 0, 0, 0]] + [[7, 2, 8, 4, 11, 6]] * 24
    many = engine.bert_unsplit_forward(SimpleNamespace(input_ids=rows, token_type_ids=[[0] * 6] * 25,
                                                       attention_mask=[[1, 0, 0, 0, 0, 0]] + [[1] * 6] * 24))
    results.append(list(many.shape))
    print("RESULT " + json.dumps(results), flush=True)
""")


def test_unsplit_encoder_scores_lie_on_the_padded_grid(card, tmp_path):
    from safetensors.numpy import save_file
    # Scores whose spans are one of a few tokens and one empty (the end before the start).
    table = np.random.default_rng(7).standard_normal((bigram.VOCAB, 2)).astype(np.float32)
    save_file({"scores": table}, str(tmp_path / "scores.safetensors"))
    ids = [[5, 9, 3, 0, 0, 0], [7, 2, 8, 4, 11, 6]]
    mask = [[1, 0, 1, 1, 0, 0], [1, 1, 1, 1, 1, 1]]
    types = [[0] * 6, [0, 0, 1, 1, 1, 1]]
    cases = [dict(input_ids=ids, token_type_ids=types, attention_mask=mask[:1]),
             dict(input_ids=ids, token_type_ids=types[:1], attention_mask=mask),
             dict(input_ids=ids, token_type_ids=[row[:3] for row in types], attention_mask=mask),
             dict(input_ids=ids, token_type_ids=types, attention_mask=[mask[0], [0] * 6]),
             dict(input_ids=ids, token_type_ids=types, attention_mask=mask),
             dict(input_ids=ids[1], token_type_ids=types[1], attention_mask=mask[1])]
    child = subprocess.run([sys.executable, "-c", BERT_CHILD, str(tmp_path / "scores.safetensors"), json.dumps(cases),
                            str(pathlib.Path(__file__).parent)], env=card, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-5000:]
    result = next(line for line in child.stdout.splitlines() if line.startswith("RESULT "))
    short_mask, short_types, narrow_types, empty_row, batched, flat, span_results, next_id, many_shape = json.loads(
        result.removeprefix("RESULT "))
    assert many_shape == [25, 6, 2]

    expected = np.where(np.array(mask)[..., None] != 0, table[np.array(ids)], np.float32(-1e10))
    assert batched[:2] == ["float32", [2, 6, 2]]
    np.testing.assert_array_equal(np.array(batched[2], dtype=np.float32), expected)
    assert flat[:2] == ["float32", [6, 2]]
    np.testing.assert_array_equal(np.array(flat[2], dtype=np.float32), expected[1])
    # Refused before any sample runs: no sample of theirs is left to disturb the cases after them.
    assert short_mask == "attention_mask has 1 rows but input_ids has 2"
    assert short_types == "token_type_ids has 1 rows but input_ids has 2"
    # Token types kept under the mask as the ids are: row 0 keeps 3 ids but 2 types.
    assert narrow_types == ("unsupported input: invalid sample - input_ids([3]) and token_type_ids([2]) should have "
                            "same shape")
    # A row that keeps no token is refused before the rows before it start: only the three
    # samples of the two answered calls took ids.
    assert empty_row == "unsupported input: a BERT sample needs at least one token"
    # bert_forward: per row, the kept ids from the highest first score through the highest second
    # one, none when the end comes first; positions count kept tokens only, so padding on the
    # left changes nothing.
    expected_spans = []
    for row_ids, row_mask in zip(ids, mask):
        kept = [t for t, m in zip(row_ids, row_mask) if m]
        start, end = int(np.argmax(table[kept, 0])), int(np.argmax(table[kept, 1]))
        expected_spans.append([[0, kept[start:end + 1] if start <= end else [], None, None]])
    batch_spans, flat_type, flat_spans, padded_spans = span_results
    assert batch_spans == expected_spans and padded_spans == expected_spans
    assert flat_type == ["NativeRequestOutput", False] and flat_spans == expected_spans[1:]
    assert [len(span[0][1]) for span in expected_spans] == [2, 0]
    assert next_id == 4 + 2 + 1 + 2
