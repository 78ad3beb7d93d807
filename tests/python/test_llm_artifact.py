"""The module `native_llm_common`: an LLM artifact's JSON text in normal form, from the same
shared object as the extension module."""
import json
import sys

import pytest

import native_llm_common
from velmora import native_runtime

ARTIFACT = {
    "version": {"minor": 1, "major": 0},
    "comment": "dropped",
    "metadata": {"artifact_id": "id", "name": "tiny", "timestamp": -5, "velmora_llm_version": "1.0",
                 "velmora_compiler_version": "2.0"},
    "model": {
        "generator_config": [1, [[1, 128, 0]], "m.M", None, "GREEDY", None, None, 32000],
        "hf_config": {"z": 1, "a": [1e3, -0.0, 0.5]},
        "model_metadata": {"pretrained_id": "p", "hf_configs": None, "llm_config": {"optimization_config": [
            "VANILLA", True, False, False, False, False, False, False, False, False, False, True, False]}},
        "model_rewriting_config": [True, False, True, 4, False, True],
        "parallel_config": {"tensor_parallel_size": 4, "pipeline_parallel_size": 1},
        "pipelines": [{
            "name": "p", "version": "0.1.0", "devices": {"d0": "npu:0"}, "blobs": {"b": None},
            "tensors": {"w": {"shape": [2], "dtype": "f32", "value": {
                "param_file": "f", "name": "w", "name_in_graph": "w", "placements": [[0, 2]]}}},
            "supertasks": {"in": {"kind": {"input": None}, "inputs": [], "outputs": ["w"]}},
            "metadata": {"tensors": {"inputs": {"x": {"idx": 0, "shape": [1, 8], "dtype": "int"}}, "outputs": {}},
                         "tensor_slices": {"inputs": {}, "outputs": {}}},
            "param_files": {"f": {"path": "w.safetensors", "format": "safetensors"}},
            "device_constraints": []}],
        "pipeline_metadata_list": [{}],
    },
}


def test_a_spaced_artifact_comes_back_compact_and_a_second_call_unchanged():
    text = json.dumps(ARTIFACT, indent=2)
    normal = native_llm_common.get_artifact_deser_data(text)
    assert " " not in normal.replace('"m.M"', "")
    assert native_llm_common.get_artifact_deser_data(artifact_data=normal) == normal
    written = json.loads(normal)
    assert list(written) == ["metadata", "model", "speculative_model", "version"]
    assert written["speculative_model"] is None
    assert '"hf_config":{"a":[1000.0,-0.0,0.5],"z":1}' in normal
    assert written["model"]["generator_config"]["packing_type"] == "GREEDY"
    assert written["model"]["model_rewriting_config"]["num_blocks_per_supertask"] == 4
    assert written["model"]["pipelines"][0]["supertasks"]["in"]["kind"] == "input"
    assert written["model"]["pipelines"][0]["metadata"]["tensors"]["inputs"]["x"]["dtype"] == "i32"


@pytest.mark.parametrize("text, message", [
    ("", "String is not in json format`"),
    ("{} x", "String is not in json format`"),
    ("[" * 128 + "]" * 128, "String is not in json format`"),
    ("{}", "Invalid artifact data is encountered for `ArtifactDeser`"),
    ("42", "Invalid artifact data is encountered for `ArtifactDeser`"),
    (json.dumps({**ARTIFACT, "version": {"major": 1}}), "Invalid artifact data is encountered for `ArtifactDeser`"),
])
def test_refusals_have_fixed_messages(text, message):
    with pytest.raises(ValueError) as raised:
        native_llm_common.get_artifact_deser_data(text)
    assert str(raised.value) == message


def test_arguments_and_the_module():
    with pytest.raises(TypeError, match=r"^argument 'artifact_data': .*bytes"):
        native_llm_common.get_artifact_deser_data(b"{}")
    with pytest.raises(TypeError):
        native_llm_common.get_artifact_deser_data()
    with pytest.raises(UnicodeEncodeError):
        native_llm_common.get_artifact_deser_data("\ud800")
    assert native_llm_common.__all__ == ["get_artifact_deser_data"]
    assert native_llm_common.get_artifact_deser_data.__text_signature__ == "(artifact_data)"
    assert native_llm_common.__file__ == native_runtime.__file__
    assert sys.modules["native_llm_common"] is native_llm_common


def test_a_later_import_gives_the_same_module():
    import importlib
    saved = sys.modules.pop("native_llm_common")
    try:
        again = importlib.import_module("native_llm_common")
        assert again is native_llm_common
        assert importlib.reload(native_llm_common) is native_llm_common
    finally:
        sys.modules["native_llm_common"] = saved
