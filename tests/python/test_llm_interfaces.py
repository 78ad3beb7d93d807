"""The LLM interfaces' readers of Python objects (generator and scheduler configurations,
sampling parameters, the Hugging Face configuration, pipeline metadata), the check of sampling
parameters, safetensors parameter files and the result classes of the `llm` submodule."""
import json
import math
from types import SimpleNamespace

import numpy as np
import pytest
import safetensors.numpy

from velmora import native_runtime
from velmora.native_runtime import _test_support as hooks
from velmora.native_runtime.llm import NativeCompletionOutput, NativeRequestOutput


def bucket(batch_size=1, attention_size=1024, kv_cache_size=0):
    return SimpleNamespace(batch_size=batch_size, attention_size=attention_size, kv_cache_size=kv_cache_size)


def generator_config(**changes):
    fields = dict(position_id_pad=0, buckets=[bucket()], model_qname="m", paged_attention_config=None,
                  packing_type=None, kv_cache_sharing_across_beams_config=None, num_speculative_tokens=None,
                  unpadded_vocab_size=None)
    return SimpleNamespace(**{**fields, **changes})


def extraction_chain(error):
    chain = []
    while error is not None:
        chain.append((type(error), str(error)))
        error = error.__cause__
    return chain


def test_generator_configuration_from_attributes():
    written = json.loads(hooks._llm_generator_config(generator_config(
        buckets=(bucket(), bucket(4, 2048, 2047)), packing_type="GREEDY", num_speculative_tokens=4,
        paged_attention_config=SimpleNamespace(block_size=16, padding_block_idx=None), position_id_pad=True)))
    assert written["position_id_pad"] == 1
    assert [b["kv_cache_size"] for b in written["buckets"]] == [0, 2047]
    assert written["packing_type"] == "GREEDY" and written["num_speculative_tokens"] == 4
    assert written["paged_attention_config"] == {"block_size": 16, "padding_block_idx": None}


@pytest.mark.parametrize("changes, chain", [
    (dict(buckets={}), [(TypeError, "failed to extract field GeneratorConfig.buckets"),
                        (TypeError, "'dict' object cannot be converted to 'Sequence'")]),
    (dict(packing_type="greedy"), [(TypeError, "failed to extract field GeneratorConfig.packing_type"),
                                   (ValueError, "Invalid packing type: greedy")]),
    (dict(position_id_pad=2**31), [(TypeError, "failed to extract field GeneratorConfig.position_id_pad"),
                                   (OverflowError, "out of range integral type conversion attempted")]),
    (dict(model_qname=None), [(TypeError, "failed to extract field GeneratorConfig.model_qname"),
                              (TypeError, "'NoneType' object cannot be converted to 'PyString'")]),
])
def test_generator_configuration_failures_name_their_field(changes, chain):
    with pytest.raises(TypeError) as raised:
        hooks._llm_generator_config(generator_config(**changes))
    assert extraction_chain(raised.value) == chain


class Boasting(list):
    """A list whose length tells more items than it holds."""

    def __len__(self):
        return 2**60


class Mute(list):
    def __len__(self):
        raise ZeroDivisionError("no length")


@pytest.mark.parametrize("kind", [Boasting, Mute])
def test_a_sequence_s_length_only_reserves_room(kind):
    written = json.loads(hooks._llm_generator_config(generator_config(buckets=kind([bucket(), bucket(4)]))))
    assert [b["batch_size"] for b in written["buckets"]] == [1, 4]
    written = json.loads(hooks._llm_metadata(metadata({"x": tensor(shape=kind([2, 3]))})))
    assert written["tensors"]["inputs"]["x"]["shape"] == [2, 3]


def test_generator_configuration_lookups_and_nested_failures():
    with pytest.raises(AttributeError, match="position_id_pad"):
        hooks._llm_generator_config({"position_id_pad": 0})
    with pytest.raises(TypeError) as raised:
        hooks._llm_generator_config(generator_config(buckets=[bucket(batch_size=-1)]))
    chain = extraction_chain(raised.value)
    assert [text for _, text in chain[:2]] == ["failed to extract field GeneratorConfig.buckets",
                                               "failed to extract field Bucket.batch_size"]
    assert chain[2][0] is OverflowError


def sampling(**changes):
    fields = dict(n=1, best_of=1, repetition_penalty=1.0, temperature=1, top_p=1.0, top_k=None, min_p=0.0,
                  use_beam_search=False, length_penalty=1.0, early_stopping=False, max_tokens=16, min_tokens=0,
                  logprobs=None)
    return SimpleNamespace(**{**fields, **changes})


@pytest.mark.parametrize("early_stopping, shown", [("NEVER", "Never"), ("False", "False"), (True, "True"),
                                                   (np.bool_(False), "False")])
def test_early_stopping_forms(early_stopping, shown):
    assert f"early_stopping: {shown}," in hooks._llm_sampling_params(sampling(early_stopping=early_stopping))


@pytest.mark.parametrize("changes, error, message", [
    (dict(early_stopping=1), TypeError, "expected str or bool but got int"),
    (dict(early_stopping=1.5), TypeError, "expected str or bool but got float"),
    (dict(early_stopping="no"), ValueError, "unknown early_stopping options: no"),
    (dict(n=2**31), OverflowError, None),
    # A fatal stop (the module's FatalError), raised before any later field is read.
    (dict(max_tokens=None, n=2**31), "FatalError",
     "max_tokens was given as None; currently max_tokens must be provided as an integer to the native runtime."),
    (dict(max_tokens=-1), OverflowError, None),
    (dict(logprobs=-1), OverflowError, None),
    (dict(logprobs="3"), TypeError, None),
])
def test_sampling_parameter_refusals(changes, error, message):
    with pytest.raises(BaseException if isinstance(error, str) else error) as raised:
        hooks._llm_sampling_params(sampling(**changes))
    if isinstance(error, str):
        assert type(raised.value).__name__ == error
    if message is not None:
        assert str(raised.value) == message


def test_sampling_parameters_read_leniently_only_top_k():
    for top_k in (None, -1, "x"):
        assert "top_k: None," in hooks._llm_sampling_params(sampling(top_k=top_k))
    assert "top_k: Some(0)," in hooks._llm_sampling_params(sampling(top_k=0))
    parameters = sampling()
    del parameters.top_k
    assert "top_k: None," in hooks._llm_sampling_params(parameters)
    assert "temperature: 1.0," in hooks._llm_sampling_params(sampling(temperature=1))


@pytest.mark.parametrize("changes, message", [
    (dict(best_of=0), "unsupported input: best_of must be at least 1 but got 0"),
    (dict(use_beam_search=True, best_of=9),
     "unsupported input: beam search with best_of 9 exceeds the largest decode batch 8"),
    (dict(use_beam_search=True, best_of=8),
     "unsupported input: beam search with best_of 8 over a vocabulary of 268435456 tokens reaches 2^31 candidates"),
    (dict(top_p=0.0), "unsupported input: top_p must be above 0 for random sampling but got 0"),
    (dict(top_p=-1.0), "unsupported input: top_p must be above 0 for random sampling but got -1"),
    (dict(use_beam_search=True, best_of=2, early_stopping="never", length_penalty=0.5),
     "unsupported input: beam search stopping never with length_penalty 0.5 above 0"),
    (dict(top_p=float("nan")), "unsupported input: top_p must be above 0 for random sampling but got NaN"),
    (dict(temperature=float("nan")), "unsupported input: temperature must be a number but got NaN"),
    (dict(repetition_penalty=float("nan")), "unsupported input: penalty must be strictly positive but was NaN"),
    (dict(repetition_penalty=0.0), "unsupported input: penalty must be strictly positive but was 0"),
    (dict(repetition_penalty=-1.5), "unsupported input: penalty must be strictly positive but was -1.5"),
    (dict(use_beam_search=True, best_of=2, early_stopping="never", length_penalty=float("nan")),
     "unsupported input: beam search stopping never with length_penalty NaN above 0"),
    (dict(use_beam_search=True, best_of=7), None),
    (dict(top_p=0.0, temperature=0.0), None),
    (dict(repetition_penalty=1.0), None),
])
def test_the_check_of_sampling_parameters(changes, message):
    check = lambda: hooks._llm_check_sampling_params(sampling(**changes), 8, 2**28)  # noqa: E731
    if message is None:
        check()
    else:
        with pytest.raises(ValueError) as raised:
            check()
        assert str(raised.value) == message


def test_hugging_face_configuration():
    assert hooks._llm_hf_config({"z": 1, "a": [1e3, -0.0, 0.5], 1: (1, 2)}) == '{"1":[1,2],"a":[1000.0,-0.0,0.5],"z":1}'
    assert hooks._llm_hf_config({"n": 10**30}) == '{"n":1e30}'
    assert hooks._llm_eos_token_ids({"eos_token_id": 2}) == [2]
    assert hooks._llm_eos_token_ids({"eos_token_id": [2, 3]}) == [2, 3]
    with pytest.raises(ValueError, match="eos_token_id"):
        hooks._llm_eos_token_ids({"eos_token_id": 2**31})
    assert hooks._llm_num_hidden_layers({"n_layer": 12}) == 12
    with pytest.raises(TypeError, match=r"^must be Dict, not <class 'set'>$"):
        hooks._llm_hf_config({1})
    with pytest.raises(TypeError, match=r"^must be Dict, not <class 'dict'>$"):
        hooks._llm_hf_config({"a": {1}})
    with pytest.raises(ValueError, match="^failed to parse as HfConfig: invalid json format: "):
        hooks._llm_hf_config({"x": float("nan")})
    nested = []
    for _ in range(127):
        nested = [nested]
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        hooks._llm_hf_config(nested)
    assert hooks._llm_hf_config(nested[0]).startswith("[[")


def test_scheduler_configuration():
    config = SimpleNamespace(npu_queue_limit=2, max_processing_samples=64, spare_blocks_ratio=0.25, is_offline=False,
                             prefill_chunk_size=None)
    assert hooks._llm_scheduler_config(config) == ("SchedulerConfig { npu_queue_limit: 2, max_processing_samples: 64, "
                                                   "spare_blocks_ratio: 0.25, is_offline: false, "
                                                   "prefill_chunk_size: None }")
    config.npu_queue_limit = -1
    with pytest.raises(TypeError, match="failed to extract field SchedulerConfig.npu_queue_limit"):
        hooks._llm_scheduler_config(config)


def tensor(idx=0, shape=(1, 128), dtype="i32"):
    return SimpleNamespace(idx=idx, shape=shape, dtype=dtype)


def metadata(inputs=None, slice_inputs=None):
    return SimpleNamespace(tensors=SimpleNamespace(inputs=inputs or {}, outputs={}),
                           tensor_slices=SimpleNamespace(inputs=slice_inputs or {}, outputs={}))


def test_pipeline_metadata_from_attributes():
    written = json.loads(hooks._llm_metadata(metadata(
        {"x": tensor(idx=True)},
        {"x": SimpleNamespace(placements=[(0, 1), (0, 128)], origin="x", dtype="bf16", device="d0")})))
    assert written["tensors"]["inputs"] == {"x": {"idx": 1, "shape": [1, 128], "dtype": "i32"}}
    assert written["tensor_slices"]["inputs"]["x"]["placements"] == [[0, 1], [0, 128]]
    assert hooks._llm_pipeline_metadata(SimpleNamespace(output_logits_size=None)) == '{"output_logits_size":null}'
    assert hooks._llm_placements([(0, 4), (4, 8)]) == "(0, 4),(4, 8)"


@pytest.mark.parametrize("value, chain_tail", [
    (metadata({"x": tensor(dtype="u8")}), [(ValueError, 'Unsupported data type "u8"')]),
    (metadata({"x": tensor(shape="ab")}), [(TypeError, "failed to extract field TensorShape.0"),
                                           (TypeError, "Can't extract `str` to `Vec`")]),
    (metadata(slice_inputs={0: None}), [(TypeError, "failed to extract field TensorId.0"),
                                        (TypeError, "'int' object cannot be converted to 'PyString'")]),
])
def test_pipeline_metadata_failures_chain_their_causes(value, chain_tail):
    with pytest.raises(TypeError) as raised:
        hooks._llm_metadata(value)
    chain = extraction_chain(raised.value)
    assert chain[0][1].startswith("failed to extract field Metadata.")
    assert chain[-len(chain_tail):] == chain_tail
    with pytest.raises(TypeError) as raised:
        hooks._llm_placements([(0, 4, 1)])
    assert extraction_chain(raised.value)[1] == (ValueError, "expected tuple of length 2, but got tuple of length 3")


def test_parameter_files_written_by_the_reference_writer(tmp_path):
    tensors = {"w": np.arange(12, dtype=np.float32).reshape(3, 4), "b": np.array([1, -2], dtype=np.int64),
               "flag": np.array([True, False]), "h": np.ones((2, 2), dtype=np.float16)}
    path = tmp_path / "w.safetensors"
    safetensors.numpy.save_file(tensors, str(path))
    loaded = safetensors.numpy.load_file(str(path))
    read = {name: (dtype, shape, data) for name, dtype, shape, data in hooks._llm_backing_file_tensors(str(path))}
    assert set(read) == set(loaded)
    for name, array in loaded.items():
        dtype, shape, data = read[name]
        assert shape == list(array.shape)
        assert np.array_equal(np.frombuffer(data, dtype=array.dtype).reshape(array.shape), array), name
    assert read["w"][0] == "f32" and read["flag"][0] == "bool"


def test_parameter_files_written_as_checkpoints_are(tmp_path):
    """torch's writer, as checkpoints are saved: its metadata, bf16 and f16 weights, a scalar."""
    import safetensors.torch
    import torch
    weight = torch.arange(-6, 6, dtype=torch.float32).reshape(3, 4).to(torch.bfloat16)
    tensors = {"wte.weight": weight, "ln.bias": torch.tensor([0.5, -1.0], dtype=torch.float16),
               "steps": torch.tensor(7, dtype=torch.int64), "head.weight": weight.t().contiguous()}
    path = tmp_path / "model.safetensors"
    safetensors.torch.save_file(tensors, str(path), metadata={"format": "pt"})
    read = {name: (dtype, shape, data) for name, dtype, shape, data in hooks._llm_backing_file_tensors(str(path))}
    assert {name: (dtype, shape) for name, (dtype, shape, _) in read.items()} == {
        "wte.weight": ("bf16", [3, 4]), "ln.bias": ("f16", [2]), "steps": ("i64", []), "head.weight": ("bf16", [4, 3])}
    for name, tensor in tensors.items():
        assert read[name][2] == tensor.view(-1).view(torch.uint8).numpy().tobytes(), name


def test_a_parameter_of_a_type_the_engine_lacks_fails_only_its_own_load(tmp_path):
    header = json.dumps({"__metadata__": {"format": "pt"},
                         "f8": {"dtype": "F8_E5M2", "shape": [2], "data_offsets": [0, 2]},
                         "w": ["F32", [1], [2, 6]]}).encode()
    path = tmp_path / "f8.safetensors"
    path.write_bytes(len(header).to_bytes(8, "little") + header + bytes(2) + np.float32(1.5).tobytes())
    read = {name: (dtype, data) for name, dtype, _, data in hooks._llm_backing_file_tensors(str(path))}
    assert read == {"f8": ("Data type mismatch between pipelines and parameters", bytes(2)),
                    "w": ("f32", np.float32(1.5).tobytes())}
    header = json.dumps({"__metadata__": {"format": ["pt"]}}).encode()
    path.write_bytes(len(header).to_bytes(8, "little") + header)
    with pytest.raises(ValueError, match="^Bad safetensor parameter file: __metadata__ is not a map of texts to texts$"):
        hooks._llm_backing_file_tensors(str(path))


def test_parameter_files_that_reach_past_their_end_are_refused(tmp_path):
    path = tmp_path / "w.safetensors"
    safetensors.numpy.save_file({"w": np.zeros(4, dtype=np.float32)}, str(path))
    whole = path.read_bytes()
    header_length = int.from_bytes(whole[:8], "little")
    (tmp_path / "long.safetensors").write_bytes((header_length + 100).to_bytes(8, "little") + whole[8:])
    with pytest.raises(ValueError, match=r"^Bad safetensor parameter file: a header of \d+ bytes exceeds"):
        hooks._llm_backing_file_tensors(str(tmp_path / "long.safetensors"))
    (tmp_path / "short.safetensors").write_bytes(whole[:-1])
    with pytest.raises(ValueError, match=r"^Bad safetensor parameter file: tensor w: data_offsets lie outside"):
        hooks._llm_backing_file_tensors(str(tmp_path / "short.safetensors"))
    (tmp_path / "trailing.safetensors").write_bytes(whole + b"\0")
    with pytest.raises(ValueError, match=r"^Bad safetensor parameter file: the tensors cover 16 of the 17 bytes"):
        hooks._llm_backing_file_tensors(str(tmp_path / "trailing.safetensors"))


def test_a_parameter_path_with_a_nul_byte_is_refused(tmp_path):
    # The system would end the name at the NUL and load the file named by the text before it.
    path = tmp_path / "w.safetensors"
    safetensors.numpy.save_file({"w": np.zeros(4, dtype=np.float32)}, str(path))
    with pytest.raises(ValueError, match="^file name contained an unexpected NUL byte$"):
        hooks._llm_backing_file_tensors(str(path) + "\0.other")


@pytest.mark.parametrize("engine", [False, True])
def test_request_outputs(engine):
    """The pair registered in `llm` (stream items) and the engine's own pair (results of
    `generate` and `bert_forward`): distinct classes of the same names, documentation and
    getters; only the engine's request class has a representation."""
    with pytest.raises(TypeError, match="^No constructor defined for NativeRequestOutput$"):
        NativeRequestOutput()
    with pytest.raises(TypeError, match="^No constructor defined for NativeCompletionOutput$"):
        NativeCompletionOutput()
    output = hooks._llm_request_output([(0, [-1, 2147483647], [[(5, -math.inf), (6, -0.5)]], "stop"),
                                        (1, [], None, None)], engine)
    first, second = output.outputs, output.outputs
    assert first is not second and first[0] is not second[0]
    assert [o.index for o in first] == [0, 1]
    assert first[0].token_ids == [-1, 2147483647] and second[1].token_ids == []
    assert first[0].logprobs == [[(5, -math.inf), (6, -0.5)]]
    assert first[0].finish_reason == "stop" and first[1].logprobs is None and first[1].finish_reason is None
    first[0].token_ids.append(3)
    assert output.outputs[0].token_ids == [-1, 2147483647]
    with pytest.raises(AttributeError):
        first[0].index = 3
    assert native_runtime.llm.__all__ == ["NativeLLMEngine", "NativeRequestOutput", "NativeCompletionOutput"]
    for made, registered in [(type(output), NativeRequestOutput), (type(first[0]), NativeCompletionOutput)]:
        assert (made is registered) is not engine
        assert (made.__name__, made.__qualname__, made.__module__) == (registered.__name__,) * 2 + ("builtins",)
        assert made.__doc__ == registered.__doc__
        assert [(name, member.__doc__) for name, member in vars(made).items() if isinstance(member, property)] == [
            (name, member.__doc__) for name, member in vars(registered).items() if isinstance(member, property)]
        with pytest.raises(TypeError, match=f"^No constructor defined for {registered.__name__}$"):
            made()
    assert NativeRequestOutput.__doc__.startswith("NativeRequestOutput contains multiple output sequences.\n")
    assert "__repr__" not in vars(NativeRequestOutput) and "__repr__" not in vars(NativeCompletionOutput)
    if not engine:
        assert repr(output).startswith("<NativeRequestOutput object at 0x")
        return
    assert repr(output) == (
        "NativeRequestOutput { outputs: [NativeCompletionOutput { index: 0, token_ids: [-1, 2147483647], "
        "logprobs: Some([[(5, -inf), (6, -0.5)]]), finish_reason: Some(\"stop\") }, NativeCompletionOutput { "
        "index: 1, token_ids: [], logprobs: None, finish_reason: None }] }")


def test_device_kinds_from_text():
    assert hooks._llm_device_kind("morvanth(+4)*1") == "morvanth x4"
    assert hooks._llm_device_kind("npu:0:0-3") == "npu:0:0-3"
    with pytest.raises(ValueError, match=r'^Bad textual device format "morvanth\(256\)"$'):
        hooks._llm_device_kind("morvanth(256)")
    with pytest.raises(ValueError, match="^Invalid pe range$"):
        hooks._llm_device_kind("npu:0:3-1")
    with pytest.raises(TypeError):
        hooks._llm_device_kind(3)
