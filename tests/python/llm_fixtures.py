"""The test model of the engine's Python face: the toy pipelines "toy-kv0-b1-attn64" and
"toy-kv63-b4-attn64" on the mock backend, whose toy model (llm_toy_model.py) gives the logits,
and the greedy chain those logits make."""
import time
from types import SimpleNamespace

import numpy as np

import llm_toy_model as toy

ATTENTION, BATCH, VOCAB = 64, 4, 64


def scheduler_config(**changes):
    fields = dict(npu_queue_limit=2, max_processing_samples=64, spare_blocks_ratio=0.0, is_offline=False,
                  prefill_chunk_size=None)
    return SimpleNamespace(**{**fields, **changes})


def sampling(**changes):
    fields = dict(n=1, best_of=1, repetition_penalty=1.0, temperature=0.0, top_p=1.0, top_k=None, min_p=0.0,
                  use_beam_search=False, length_penalty=1.0, early_stopping=False, max_tokens=4, min_tokens=0,
                  logprobs=None)
    return SimpleNamespace(**{**fields, **changes})


def inputs(input_ids, attention_mask=None):
    if attention_mask is None:
        rows = input_ids if input_ids and isinstance(input_ids[0], list) else [input_ids]
        attention_mask = [[1] * len(row) for row in rows]
    return SimpleNamespace(input_ids=input_ids, attention_mask=attention_mask)


def setup_mock(tmp_path, monkeypatch):
    """The toy model's weights and the mock's metadata naming them; the weights."""
    weights = toy.write_weights(tmp_path / "toy.safetensors", positions=ATTENTION, vocab=VOCAB)
    monkeypatch.setenv("MOCK_ENGINE_META_PATH",
                       str(toy.write_meta(tmp_path / "meta.json", tmp_path / "toy.safetensors")))
    return weights


def hf_config():
    return {**toy.hf_config(), "max_position_embeddings": ATTENTION}


def engine_arguments(backend="mock_backend_v2", **changes):
    fields = dict(pipelines_with_metadata=toy.toy_pipelines(BATCH, ATTENTION, VOCAB),
                  draft_pipelines_with_metadata=None, generator_config=toy.generator_config(),
                  draft_generator_config=None, scheduler_config=scheduler_config(), backend=backend,
                  hf_config=hf_config(), draft_hf_config=None)
    return {**fields, **changes}


def greedy_chain(weights, prompt, max_tokens):
    """The tokens greedy search picks over the toy model: each from the row of everything seen."""
    tokens = list(prompt)
    rows = weights.shape[0]
    for _ in range(max_tokens):
        tokens.append(int(np.argmax(weights[toy.fnv1a(tokens) % rows, len(tokens) - 1])))
    return tokens[len(prompt):]


def wait_until_terminated(engine, seconds=5):
    """Whether the engine has stopped serving within `seconds`: a terminated engine's loop ends
    on its own thread."""
    deadline = time.monotonic() + seconds
    while engine.is_alive() and time.monotonic() < deadline:
        time.sleep(0.01)
    return not engine.is_alive()
