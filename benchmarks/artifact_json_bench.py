"""`native_llm_common.get_artifact_deser_data` of a 10 MB (12 MB as written) LLM artifact beside Python's
`json.dumps(json.loads(s), sort_keys=True, separators=(",", ":"))` of the same text, measured in
the same run, the two calls alternating (best of 7 each): both parse the whole text and write it compact; ours also reads every record of
the schema (the pipelines' tensors, parameter values, supertasks and tensor metadata). Goal: at
least 3x faster."""

import json
import time

import native_llm_common
from baseline_support.timing import QUICK

TARGET_BYTES = 10_000_000


def pipeline(index: int, tensors: int) -> dict:
    return {
        "name": f"pipeline-{index}", "version": "0.1.0", "devices": {"d0": "npu:0:0-3", "d1": "npu:1:0-3"},
        "blobs": {f"blob-{i}": None for i in range(8)},
        "param_files": {"f0": {"path": f"/models/weights-{index}.safetensors", "format": "safetensors"}},
        "device_constraints": [],
        "tensors": {f"model.layers.{i}.self_attn.q_proj.weight": {
            "shape": [4096, 4096], "dtype": "bf16",
            "value": {"param_file": "f0", "name": f"model.layers.{i}.q", "name_in_graph": f"arg{i}_1",
                      "placements": [[0, 4096], [0, 4096]]}} for i in range(tensors)},
        "supertasks": {f"s{i}": {"kind": "edf", "inputs": [f"t{i}", f"t{i + 1}"], "outputs": [f"t{i + 2}"],
                                 "device": "d0", "data_blob": f"blob-{i % 8}", "metadata": {"stage": str(i)}}
                       for i in range(tensors // 4)},
        "metadata": {
            "tensors": {"inputs": {f"input_ids_{i}": {"idx": i, "shape": [1, 2048], "dtype": "i32"}
                                   for i in range(16)},
                        "outputs": {"logits": {"idx": 0, "shape": [1, 2048, 32000], "dtype": "f32"}}},
            "tensor_slices": {"inputs": {}, "outputs": {
                f"logits-{i}": {"placements": [[0, 1], [0, 2048], [0, 32000]], "origin": "logits", "dtype": "f32",
                                "device": "d0"} for i in range(16)}}},
    }


def artifact_text() -> str:
    model = {
        "generator_config": {"position_id_pad": 1, "buckets": [[b, 2048, 0] for b in (1, 2, 4, 8)],
                             "model_qname": "velmora_llm_models.llama.symbolic.mlperf_submission.LlamaForCausalLM"},
        "hf_config": {"architectures": ["LlamaForCausalLM"], "num_hidden_layers": 32, "rope_theta": 500000.0,
                      "eos_token_id": [128001, 128009], "rms_norm_eps": 1e-5},
        "model_metadata": {"pretrained_id": "llama", "hf_configs": {}, "llm_config": {"optimization_config": [
            "PAGED_ATTENTION", True, True, False, True, False, True, False, False, False, False, True, False]}},
        "model_rewriting_config": [True, True, False, 1, False, True],
        "parallel_config": {"tensor_parallel_size": 4, "pipeline_parallel_size": 1},
        "pipelines": [], "pipeline_metadata_list": [],
    }
    document = {"metadata": {"artifact_id": "a", "name": "llama", "timestamp": 1700000000,
                             "velmora_llm_version": "1", "velmora_compiler_version": "2"},
                "model": model, "version": {"major": 0, "minor": 1}}
    one = len(json.dumps(pipeline(0, 400), indent=1))
    for index in range(max(1, TARGET_BYTES // one)):
        model["pipelines"].append(pipeline(index, 400))
        model["pipeline_metadata_list"].append({"output_logits_size": 32000})
    return json.dumps(document, indent=1)


def seconds(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> None:
    text = artifact_text()
    ours = lambda: native_llm_common.get_artifact_deser_data(text)  # noqa: E731
    python = lambda: json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"))  # noqa: E731
    # The two alternate, so that a change of the machine's load meets both; the best of each.
    mine = baseline = float("inf")
    for _ in range(1 if QUICK else 7):
        mine = min(mine, seconds(ours) * 1e3)
        baseline = min(baseline, seconds(python) * 1e3)
    print(f"artifact normal form of {len(text) / 1e6:.1f} MB")
    print(f"get_artifact_deser_data {mine:8.1f} ms   json.dumps(json.loads(s), sort_keys=True) {baseline:8.1f} ms"
          f"   {baseline / mine:5.2f}x faster")


if __name__ == "__main__":
    main()
