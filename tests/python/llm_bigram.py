"""A real model for the NPU backend on the emulated card: a bigram language model over 64 words
and "[EOS]", its logits counted from a small corpus, its tokenizer, and decoder pipelines whose
single NPU task gathers the logits row of each fed token (W[id]) with the card's row-gather
kernel. The weights go through the engine's parameter loading from a safetensors file into the
card's memory. The pipelines describe one layer of KV cache, whose block count the card's free
DRAM sets; a bigram model reads no cache, so no segment binds it.

The reference chain: greedy search picks argmax W[last token] until "[EOS]"."""
import pathlib
import sys
from types import SimpleNamespace

import numpy as np
from safetensors.numpy import save_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))

import ir_fixtures as irf  # noqa: E402
import pipeline_objects as po  # noqa: E402

WORDS = [a + b for a in ("ka", "lo", "mi", "nu", "pe", "ri", "so", "tu") for b in ("ra", "de", "fi", "go", "hu", "ja",
                                                                                   "ke", "li")]
EOS_TEXT = "[EOS]"
EOS = len(WORDS)
VOCAB = len(WORDS) + 1
ATTENTION, BATCH = 64, 8
KV_ROW = 4096  # f16 per block and layer: 8 KiB, so that the free DRAM's block count stays moderate
LLAMA = "velmora_llm_models.llama.symbolic.mlperf_submission.LlamaForCausalLM"
BERT = "velmora_llm_models.bert.symbolic.mlperf_submission.BertForQuestionAnswering"


def write_corpus(path, sentences=400, seed=7):
    """Sentences of 3 to 12 words, each word drawn mostly from a few favoured successors of the
    word before, each sentence ended by "[EOS]"."""
    rng = np.random.default_rng(seed)
    favoured = rng.integers(0, len(WORDS), size=(len(WORDS), 3))
    lines = []
    for _ in range(sentences):
        word = int(rng.integers(len(WORDS)))
        words = [WORDS[word]]
        for _ in range(int(rng.integers(2, 12))):
            word = int(favoured[word, rng.integers(3)]) if rng.random() < 0.85 else int(rng.integers(len(WORDS)))
            words.append(WORDS[word])
        lines.append(" ".join([*words, EOS_TEXT]))
    pathlib.Path(path).write_text("\n".join(lines) + "\n")
    return path


def bigram_logits(corpus_text):
    """log(1 + count(a -> b)), less 1e-3 * b so that no row has two largest values."""
    index = {word: i for i, word in enumerate([*WORDS, EOS_TEXT])}
    counts = np.zeros((VOCAB, VOCAB), dtype=np.float64)
    for line in corpus_text.splitlines():
        ids = [index[word] for word in line.split()]
        np.add.at(counts, (ids[:-1], ids[1:]), 1)
    return (np.log1p(counts) - 1e-3 * np.arange(VOCAB)[None, :]).astype(np.float32)


def write_tokenizer(path):
    from tokenizers import Tokenizer, models, pre_tokenizers
    vocab = {word: i for i, word in enumerate([*WORDS, EOS_TEXT])}
    tokenizer = Tokenizer(models.WordLevel(vocab, unk_token=EOS_TEXT))
    tokenizer.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    tokenizer.save(str(path))
    return path


def fast_tokenizer(path):
    from transformers import PreTrainedTokenizerFast
    return PreTrainedTokenizerFast(tokenizer_file=str(path), eos_token=EOS_TEXT, pad_token=EOS_TEXT,
                                   padding_side="left")


def greedy_chain(weights, prompt, max_tokens):
    tokens = []
    last = prompt[-1]
    for _ in range(max_tokens):
        last = int(np.argmax(weights[last]))
        tokens.append(last)
        if last == EOS:
            break
    return tokens


def write_model(directory):
    """The corpus, the weights (safetensors, tensor "bigram") and the tokenizer; the weights."""
    directory = pathlib.Path(directory)
    corpus = write_corpus(directory / "corpus.txt")
    weights = bigram_logits(corpus.read_text())
    save_file({"bigram": weights}, str(directory / "bigram.safetensors"))
    write_tokenizer(directory / "tokenizer.json")
    return weights


def _pipeline(name, inputs, outputs, param, compiled_ir, device, kv_layers=0):
    """One compute supertask on the NPU reading input_ids and the parameter `w`, writing logits:
    each logits row is the parameter's row of one id, the first rows of `input_ids`. `inputs` and
    `outputs` are the pipeline's tensors (name -> (shape, dtype)), `param` the parameter's (path,
    name, shape); `kv_layers` layers of KV cache are described."""
    ids_shape, logits_shape = inputs["input_ids"][0], outputs["logits"][0]
    path, stored, table = param
    kv_shape = (64, KV_ROW)
    caches = [f"past_key_values_{layer}_{selector}" for layer in range(kv_layers) for selector in (0, 1)]
    slices = [f"kv_{cache[len('past_key_values_'):]}" for cache in caches]
    tensors = {n: po.tensor(shape, dtype) for n, (shape, dtype) in {**inputs, **outputs}.items()}
    tensors["w"] = po.tensor(table, "f32", param_file="p0", name=stored, name_in_graph="w",
                             placements=[(0, extent) for extent in table])
    tensors.update({n: po.tensor(kv_shape, "f16") for n in slices})
    supertasks = {"in": po.supertask("INPUT", [], ["input_ids"]),
                  # Named per pipeline: a graph without IR tag is loaded once per supertask name.
                  f"{name}/comp": po.compute(["input_ids", "w"], ["logits"]),
                  "out": po.supertask("OUTPUT", ["logits"], [])}
    rows = int(np.prod(logits_shape[:-1]))
    fixture = irf.npu_gather_rows_model(rows, int(np.prod(ids_shape)), table[0], table[1])
    whole = lambda shape: [(0, extent) for extent in shape]  # noqa: E731

    def described(tensors):
        return ({n: po.tensor_metadata(shape, dtype) for n, (shape, dtype) in tensors.items()},
                {n: po.tensor_slice(n, placements=whole(shape), dtype=dtype) for n, (shape, dtype) in tensors.items()})

    meta_inputs, slice_inputs = described(inputs)
    meta_inputs.update({cache: po.tensor_metadata(kv_shape, "f16") for cache in caches})
    slice_inputs.update({n: po.tensor_slice(cache, placements=whole(kv_shape)) for n, cache in zip(slices, caches)})
    meta = po.metadata(meta_inputs, described(outputs)[0], slice_inputs, described(outputs)[1])
    return po.pipeline(supertasks, tensors, name=name, devices={"d0": device}, meta=meta,
                       blobs={"b0": compiled_ir(fixture.to_bytes())},
                       param_files={"p0": po.param_file(str(path), "SAFETENSORS")})


def pipelines(weights_path, compiled_ir, device="npu:0:0-3"):
    """A prefill pipeline of one row and a decode pipeline of BATCH rows over one layer of KV
    cache, as (pipeline, metadata) pairs; `compiled_ir` makes the compiled object of IR bytes."""
    param = (weights_path, "bigram", (VOCAB, VOCAB))
    prefill = _pipeline(f"bigram-kv0-b1-attn{ATTENTION}", {
        "input_ids": ((1, ATTENTION), "i32"), "causal_mask": ((1, ATTENTION, ATTENTION), "bool"),
        "position_ids": ((1, ATTENTION), "i32"), "new_key_location": ((1, ATTENTION), "i32"),
        "new_value_location": ((1, ATTENTION), "i32")}, {"logits": ((1, 1, VOCAB), "f32")}, param, compiled_ir,
        device, kv_layers=1)
    past = BATCH * (ATTENTION - 1)
    decode = _pipeline(f"bigram-kv{ATTENTION - 1}-b{BATCH}-attn{ATTENTION}", {
        "input_ids": ((BATCH, 1), "i32"), "attention_mask": ((BATCH, ATTENTION), "bool"),
        "position_ids": ((BATCH, 1), "i32"), "past_valid_key_indices": ((past,), "i32"),
        "past_valid_value_indices": ((past,), "i32"), "new_key_location": ((BATCH, 1), "i32"),
        "new_value_location": ((BATCH, 1), "i32")}, {"logits": ((BATCH, 1, VOCAB), "f32")}, param, compiled_ir,
        device, kv_layers=1)
    metadata = SimpleNamespace(output_logits_size=None)
    return [(prefill, metadata), (decode, metadata)]


def encoder_pipelines(scores_path, compiled_ir, width, device="npu:0:0-3"):
    """The encoder pipeline "bert-kv0-b1-attn<width>" whose two scores per token are row id of
    the [VOCAB, 2] table "scores" in `scores_path`."""
    pipeline = _pipeline(f"bert-kv0-b1-attn{width}", {
        "input_ids": ((1, width), "i32"), "token_type_ids": ((1, width), "i32"),
        "attention_mask": ((1, width, width), "bool"), "position_ids": ((1, width), "i32")},
        {"logits": ((1, width, 2), "f32")}, (scores_path, "scores", (VOCAB, 2)), compiled_ir, device)
    return [(pipeline, SimpleNamespace(output_logits_size=None))]


def engine_arguments(pipelines_with_metadata, model_qname=LLAMA, architecture="LlamaForCausalLM"):
    return dict(
        pipelines_with_metadata=pipelines_with_metadata, draft_pipelines_with_metadata=None,
        generator_config=SimpleNamespace(position_id_pad=0, buckets=[], model_qname=model_qname,
                                         paged_attention_config=None,
                                         packing_type=None, kv_cache_sharing_across_beams_config=None,
                                         num_speculative_tokens=None, unpadded_vocab_size=None),
        draft_generator_config=None,
        scheduler_config=SimpleNamespace(npu_queue_limit=2, max_processing_samples=64, spare_blocks_ratio=0.0,
                                         is_offline=False, prefill_chunk_size=None),
        backend="velmora_rt_v2",
        hf_config={"num_hidden_layers": 1, "architectures": [architecture], "eos_token_id": EOS,
                   "max_position_embeddings": ATTENTION},
        draft_hf_config=None)


def sampling(max_tokens):
    return SimpleNamespace(n=1, best_of=1, repetition_penalty=1.0, temperature=0.0, top_p=1.0, top_k=None, min_p=0.0,
                           use_beam_search=False, length_penalty=1.0, early_stopping=False, max_tokens=max_tokens,
                           min_tokens=0, logprobs=None)
