"""The mock backend's toy model in numpy, the reference of engine and decoding tests, with the
pieces to set it up: its weights file, the mock's metadata naming it, and decoder pipelines
whose tensors the toy model reads.

The model keeps a KV store of token slots (num_blocks x block_size, every slot -1 at first) and
writes each fed token at its `new_key_location`. The logits row of a fed token at position p is
W[h % R, p], where h is the 64-bit FNV-1a hash, over 32-bit little-endian tokens, of the tokens
the row sees (the cached ones read back through the past KV indices where the mask is true,
then the tokens fed before it that the mask shows, by position) followed by the token itself. A
fed token is real when the mask shows it to itself; a padding token gives a zero row and writes
nothing. An output with as many positions per row as `input_ids` has columns maps them one to
one; fewer positions take each row's last real tokens by position (a prefill holds its prompt
reversed). Every row is computed from the store as it was before the run; the run's writes
follow."""
import json
import pathlib
import sys
from types import SimpleNamespace

import numpy as np
from safetensors.numpy import save_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))

import pipeline_objects as po  # noqa: E402

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK64 = (1 << 64) - 1
LLAMA = "velmora_llm_models.llama.symbolic.mlperf_submission.LlamaForCausalLM"
# A model whose decode masks are [batch, tokens, cache + tokens]: chunked prefill and
# speculative verification feed several tokens per row.
SPEC_DEC_LLAMA = "velmora_llm_models.llama3.symbolic.benhal_specdec.LlamaForCausalLM"
MOCK_BLOCKS = 580000


def fnv1a(tokens):
    value = FNV_OFFSET
    for byte in np.asarray(tokens, dtype="<i4").tobytes():
        value = ((value ^ byte) * FNV_PRIME) & MASK64
    return value


def write_weights(path, rows=97, positions=64, vocab=64, seed=0, scale=1.0, like=None, replaced_every=1):
    """W of shape [rows, positions, vocab], random f32 times `scale`, saved as the toy model's
    weights. With `like`, a copy of those weights whose rows 0, r, 2r, ... (r = `replaced_every`)
    are drawn anew: a second model that agrees with the first where it kept the rows."""
    fresh = (np.random.default_rng(seed).standard_normal((rows, positions, vocab)) * scale).astype(np.float32)
    weights = fresh if like is None else np.array(like, dtype=np.float32)
    if like is not None:
        weights[::replaced_every] = fresh[::replaced_every]
    save_file({"W": weights}, str(path))
    return weights


def write_meta(path, weights_path, block_size=1, model_weights=(), **fields):
    """The mock's metadata naming the toy model; `model_weights` (model name, file) pairs give
    the pipelines named for that model other weights; `fields` replace the defaults."""
    toy_model = {"weights": str(weights_path), "block_size": block_size,
                 "model_weights": [[model, str(file)] for model, file in model_weights]}
    meta = {"beam_width": 1, "dma_throughput_per_pe": 163, "eos_token_id": 1,
            "token_generating_strategy": "Infinite", "toy_model": toy_model, **fields}
    pathlib.Path(path).write_text(json.dumps(meta))
    return path


class ToyModel:
    def __init__(self, weights, num_blocks=MOCK_BLOCKS, block_size=1):
        self.weights = np.asarray(weights, dtype=np.float32)
        self.store = np.full(num_blocks * block_size, -1, dtype=np.int32)

    def _cached(self, slot):
        assert 0 <= slot < len(self.store), f"KV index {slot} outside the store"
        return int(self.store[slot])

    def forward(self, inputs, output_positions):
        """The logits [batch, output_positions, vocab] of one run over the named inputs (numpy
        arrays of the pipeline's shapes), then the fed tokens stored."""
        ids = np.asarray(inputs["input_ids"], dtype=np.int32)
        positions = np.asarray(inputs["position_ids"], dtype=np.int32)
        locations = np.asarray(inputs["new_key_location"], dtype=np.int32)
        mask = np.asarray(inputs["attention_mask"] if "attention_mask" in inputs else inputs["causal_mask"]) != 0
        batch, columns = ids.shape
        past = inputs.get("past_valid_key_indices")
        prompt, decode = inputs.get("past_valid_key_prompt_indices"), inputs.get("past_valid_key_decode_indices")
        per_row = 0 if past is None else len(past) // batch

        def real(b, j):
            return mask[b, -1] if mask.ndim == 2 else mask[b, j, per_row + j]

        def seen(b, j):
            tokens = []
            if mask.ndim == 2:
                width = mask.shape[1]
                if prompt is not None or decode is not None:
                    per_decode = len(decode) // batch
                    per_prompt = width - 1 - per_decode
                    groups = len(prompt) // per_prompt if per_prompt else 1
                    group = b // max(1, batch // max(1, groups))
                    for k in range(width - 1):
                        if mask[b, k]:
                            slot = prompt[group * per_prompt + k] if k < per_prompt else \
                                decode[b * per_decode + k - per_prompt]
                            tokens.append(self._cached(int(slot)))
                else:
                    tokens += [self._cached(int(past[b * per_row + k])) for k in range(width - 1) if mask[b, k]]
            else:
                tokens += [self._cached(int(past[b * per_row + k])) for k in range(per_row) if mask[b, j, k]]
                fed = sorted((i for i in range(columns) if i != j and mask[b, j, per_row + i]),
                             key=lambda i: positions[b, i])
                tokens += [int(ids[b, i]) for i in fed]
            return tokens + [int(ids[b, j])]

        rows, _, vocab = self.weights.shape
        logits = np.zeros((batch, output_positions, vocab), dtype=np.float32)
        for b in range(batch):
            real_columns = sorted((j for j in range(columns) if real(b, j)), key=lambda j: positions[b, j])
            for q in range(output_positions):
                if output_positions == columns:
                    j = q
                else:
                    back = output_positions - q
                    if back > len(real_columns):
                        continue
                    j = real_columns[-back]
                if not real(b, j):
                    continue
                logits[b, q] = self.weights[fnv1a(seen(b, j)) % rows, int(positions[b, j])]
        for b in range(batch):
            for j in range(columns):
                if real(b, j):
                    slot = int(locations[b, j])
                    assert 0 <= slot < len(self.store), f"KV location {slot} outside the store"
                    self.store[slot] = ids[b, j]
        return logits


def _decoder_pipeline(name, inputs, logits_shape, kv_shape, layers, device="npu:0:0-3"):
    """One compute supertask reading `inputs` (name -> (shape, dtype)) and the KV slices of
    every layer, writing `logits`."""
    caches = [f"past_key_values_{layer}_{selector}" for layer in range(layers) for selector in (0, 1)]
    slices = [f"kv_{cache[len('past_key_values_'):]}" for cache in caches]
    names = [*inputs, *slices]
    tensors = {name: po.tensor(shape, dtype) for name, (shape, dtype) in inputs.items()}
    tensors.update({name: po.tensor(kv_shape, "f16") for name in slices})
    tensors["logits"] = po.tensor(logits_shape, "f32")
    supertasks = {"in": po.supertask("INPUT", [], list(inputs)), "comp": po.compute(names, ["logits"]),
                  "out": po.supertask("OUTPUT", ["logits"], [])}
    whole = lambda shape: [(0, extent) for extent in shape]  # noqa: E731
    meta_inputs = {name: po.tensor_metadata(shape, dtype) for name, (shape, dtype) in inputs.items()}
    meta_inputs.update({cache: po.tensor_metadata(kv_shape, "f16") for cache in caches})
    slice_inputs = {name: po.tensor_slice(name, placements=whole(shape), dtype=dtype)
                    for name, (shape, dtype) in inputs.items()}
    slice_inputs.update({name: po.tensor_slice(cache, placements=whole(kv_shape)) for name, cache in zip(slices, caches)})
    meta = po.metadata(meta_inputs, {"logits": po.tensor_metadata(logits_shape, "f32")}, slice_inputs,
                       {"logits": po.tensor_slice("logits", placements=whole(logits_shape), dtype="f32")})
    return po.pipeline(supertasks, tensors, name=name, devices={"d0": device}, meta=meta)


def toy_pipelines(batch, attention, vocab, kv_shape=(64, 4), layers=1, prefix="toy"):
    """A prefill pipeline of one row and a decode pipeline of `batch` rows, attention size
    `attention`, `layers` layers of KV cache, as (pipeline, metadata) pairs; their names start
    with the model name `prefix`."""
    prefill = _decoder_pipeline(f"{prefix}-kv0-b1-attn{attention}", {
        "input_ids": ((1, attention), "i32"), "causal_mask": ((1, attention, attention), "bool"),
        "position_ids": ((1, attention), "i32"), "new_key_location": ((1, attention), "i32"),
        "new_value_location": ((1, attention), "i32")}, (1, 1, vocab), kv_shape, layers)
    past = batch * (attention - 1)
    decode = _decoder_pipeline(f"{prefix}-kv{attention - 1}-b{batch}-attn{attention}", {
        "input_ids": ((batch, 1), "i32"), "attention_mask": ((batch, attention), "bool"),
        "position_ids": ((batch, 1), "i32"), "past_valid_key_indices": ((past,), "i32"),
        "past_valid_value_indices": ((past,), "i32"), "new_key_location": ((batch, 1), "i32"),
        "new_value_location": ((batch, 1), "i32")}, (batch, 1, vocab), kv_shape, layers)
    no_logits_size = SimpleNamespace(output_logits_size=None)
    return [(prefill, no_logits_size), (decode, no_logits_size)]


def toy_target_pipelines(prefill_width, buckets, vocab, kv_shape=(64, 4), layers=1, prefix="toy",
                         device="npu:0:0-3", decode_positions=None):
    """A one-row prefill pipeline of `prefill_width` and a decode pipeline per (batch, tokens,
    cache) bucket in the layout whose mask is [batch, tokens, cache + tokens] (the draft
    target's, also the chunks of a chunked prefill), as (pipeline, metadata) pairs. Logits keep
    every fed position, or the last `decode_positions` real ones."""
    pipelines = [_decoder_pipeline(f"{prefix}-kv0-b1-attn{prefill_width}", {
        "input_ids": ((1, prefill_width), "i32"), "causal_mask": ((1, prefill_width, prefill_width), "bool"),
        "position_ids": ((1, prefill_width), "i32"), "new_key_location": ((1, prefill_width), "i32"),
        "new_value_location": ((1, prefill_width), "i32")}, (1, 1, vocab), kv_shape, layers, device)]
    for batch, tokens, cache in buckets:
        positions = tokens if decode_positions is None else min(tokens, decode_positions)
        pipelines.append(_decoder_pipeline(f"{prefix}-kv{cache}-b{batch}-attn{cache + tokens}", {
            "input_ids": ((batch, tokens), "i32"), "attention_mask": ((batch, tokens, cache + tokens), "bool"),
            "position_ids": ((batch, tokens), "i32"), "past_valid_key_indices": ((batch * cache,), "i32"),
            "past_valid_value_indices": ((batch * cache,), "i32"), "new_key_location": ((batch, tokens), "i32"),
            "new_value_location": ((batch, tokens), "i32")}, (batch, positions, vocab), kv_shape, layers, device))
    no_logits_size = SimpleNamespace(output_logits_size=None)
    return [(pipeline, no_logits_size) for pipeline in pipelines]


# An EOS id outside every toy vocabulary: the toy models never give it.
UNREACHED_EOS = 1 << 20


def hf_config(layers=1):
    return {"num_hidden_layers": layers, "architectures": ["LlamaForCausalLM"], "eos_token_id": UNREACHED_EOS}


def generator_config(model_qname=LLAMA, num_speculative_tokens=None):
    return SimpleNamespace(position_id_pad=0, buckets=[], model_qname=model_qname, paged_attention_config=None,
                           packing_type=None, kv_cache_sharing_across_beams_config=None,
                           num_speculative_tokens=num_speculative_tokens, unpadded_vocab_size=None)
