"""Writes the seed corpora of the fuzz harnesses: python3 tests/fuzz/seeds.py OUT

Every seed comes from the project's own tools and fixtures, made afresh on each call: the
fixture writer's serialised IR files (tools/ir_fixtures) and their JSON documents, the
built-in chip configuration documents, the artifact of the artifact tests, and small texts and
messages written here in their formats. OUT/<harness>/ holds the seeds of each harness.
"""

import ast
import json
import pathlib
import struct
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "benchmarks/baseline_support"))

from onnx_add import varint  # noqa: E402  (the protobuf varint of the benchmarks' model writer)


def put(out: pathlib.Path, harness: str, name: str, data) -> None:
    folder = out / harness
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def ir_files(out: pathlib.Path, scratch: pathlib.Path) -> list:
    models = []
    for arguments in (["host-add"], ["host-add", "--elements", "8"], ["host-chain"], ["npu-add", "--count", "4"],
                      ["dfg-repeat"], ["deep", "--depth", "3"]):
        path = scratch / ("-".join(arguments) + ".ir")
        subprocess.run([sys.executable, str(ROOT / "tools/ir_fixtures"), arguments[0], str(path), *arguments[1:]],
                       check=True)
        models.append(path.read_bytes())
        put(out, "ir_load_fuzz", path.name, models[-1])
    # The inputs the model loader's own fuzz driver keeps (faults it found, since mended).
    for path in sorted((ROOT / "src/rt-core/fuzz/corpus").glob("*.ir")):
        put(out, "ir_load_fuzz", "loader-" + path.name, path.read_bytes())
    return models


def json_documents(out: pathlib.Path, models: list) -> None:
    for index, model in enumerate(models):
        (length,) = struct.unpack_from("<Q", model)
        if 8 + length <= len(model):
            put(out, "json_parse_fuzz", f"document-{index}.json", model[8:8 + length])
    for index, text in enumerate(['{"a":[1,-2,3.5e-7,true,false,null,"\\u00e9\\ud83d\\ude00"]}', "[[[[]]]]",
                                  '"\\b\\f\\n\\r\\t\\/"', "18446744073709551615", "-9223372036854775808",
                                  '{"k":1,"k":2}', "[0,1,255,256]"]):
        put(out, "json_parse_fuzz", f"text-{index}.json", text)


def vector_programs(out: pathlib.Path) -> None:
    programs = [
        "%4 = %4 - %5\n%6 = exp %6\n%7 = max_f t[N C ] %4\n",
        "%2 = %2 to_i16\n%3 = %1 f32_to_bf16(mock)\n%5 = + p[0 1 ] f2.5\n",
        "%3 = if %1 != i0 {\n    %4 = %0 * f0.5\n    %4\n}\nelse {\n    f-3\n}\n",
        "%1 = %0 + f-0\n%2 = %1 * fNaN\n%3 = %2 - finf\n",
    ]
    for index, text in enumerate(programs):
        put(out, "vector_ops_fuzz", f"program-{index}.txt", text)


def chip_configs(out: pathlib.Path) -> None:
    for path in sorted((ROOT / "src/npu-config/documents").glob("*.yaml")):
        put(out, "chip_config_yaml_fuzz", path.name, path.read_bytes())


def compiler_configs(out: pathlib.Path) -> None:
    texts = ["a: 1\nb: [x, 'y', \"z\\N\"]\nc: {d: null, e: true}\n", "k: &v [1, 2]\nl: *v\n",
             "text: |\n  two\n  lines\n", "s: 'a\n\n  b'\n", "{}\n"]
    for index, text in enumerate(texts):
        put(out, "compiler_config_yaml_fuzz", f"config-{index}.yaml", text)


def field(number: int, wire: int, payload: bytes) -> bytes:
    key = varint(number << 3 | wire)
    return key + (varint(len(payload)) + payload if wire == 2 else payload)


def bridge_replies(out: pathlib.Path) -> None:
    version = field(1, 2, b"0.11.0-dev") + field(2, 2, b"c5be5877b") + field(3, 2, b"T")
    put(out, "bridge_reply_fuzz", "version.bin", b"\x01" + version)
    output = (field(1, 2, b"EDF") + field(2, 0, varint(1)) + field(3, 2, varint(0) + varint(1)) + field(4, 0, varint(2))
              + field(5, 2, b"summary") + field(6, 2, b"{}"))
    put(out, "bridge_reply_fuzz", "compiled.bin", b"\x00" + field(3, 2, output))
    put(out, "bridge_reply_fuzz", "refused.bin", b"\x00" + field(2, 0, varint(7)))


def small_texts(out: pathlib.Path) -> None:
    texts = {0: ["0.11.0-dev", "1.2.3-rc.1+build.5", "0.12.0"], 1: [">=0.11.0-dev, <0.12.0", "=1.0.0", "<=2.0.0-a"],
             2: ["npu0pe0", "npu1pe4-7", "npu3pe0-1"], 3: ["npu0pe0-1,npu1", "npu:0:0-3", "tolvek(1)*2,npu2pe1"],
             4: ["info", "velmora_generator::scheduler=debug,warn", "OFF"], 5: ["trace", "Warn", "1024"]}
    for selector, items in texts.items():
        for index, text in enumerate(items):
            put(out, "small_texts_fuzz", f"text-{selector}-{index}.txt", bytes([selector]) + text.encode())


def card_messages(out: pathlib.Path) -> None:
    # A program message of the header alone (version, protocol, hint, body size), and one of
    # an empty sequence; a profile buffer: its count, a second word, then two records.
    put(out, "card_messages_fuzz", "header.bin", b"\x00" + bytes([1, 0, 1]) + struct.pack("<I", 0))
    seq = b"\x01" + struct.pack("<IH", 7, 0)
    put(out, "card_messages_fuzz", "seq.bin", b"\x00" + bytes([1, 0, 1]) + struct.pack("<I", len(seq)) + seq)
    profile = struct.pack("<QQ", 2, 1000) + struct.pack("<4Q", 1, 10, 2, 20)
    put(out, "card_messages_fuzz", "profile.bin", b"\x01" + profile)


def artifacts(out: pathlib.Path) -> None:
    tree = ast.parse((ROOT / "tests/python/test_llm_artifact.py").read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["ARTIFACT"]:
            artifact = ast.literal_eval(node.value)
            put(out, "llm_artifact_fuzz", "artifact.json", json.dumps(artifact))
            put(out, "llm_artifact_fuzz", "artifact-spaced.json", json.dumps(artifact, indent=1))


def safetensors_file(tensors: dict, metadata=None) -> bytes:
    header, data, offset = {}, b"", 0
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, (dtype, shape, payload) in tensors.items():
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(payload)]}
        data += payload
        offset += len(payload)
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + data


def parameter_files(out: pathlib.Path) -> None:
    put(out, "safetensors_fuzz", "two.safetensors",
        safetensors_file({"w": ("F32", [2, 2], struct.pack("<4f", 1, 2, 3, 4)), "b": ("BF16", [2], b"\0\x3f\0\x40")},
                         {"format": "pt"}))
    put(out, "safetensors_fuzz", "scalar.safetensors", safetensors_file({"s": ("I64", [], struct.pack("<q", -1))}))
    put(out, "safetensors_fuzz", "empty.safetensors", safetensors_file({"e": ("F8_E4M3", [0], b"")}))


def hf_configs(out: pathlib.Path) -> None:
    configs = [{"architectures": ["LlamaForCausalLM"], "eos_token_id": 2, "num_hidden_layers": 2,
                "max_position_embeddings": 128},
               {"architectures": ["GPT2LMHeadModel", "Other"], "eos_token_id": [1, 2], "n_layer": 12,
                "n_positions": 1024},
               {"architectures": [], "num_layers": -1}]
    for index, config in enumerate(configs):
        put(out, "hf_config_fuzz", f"config-{index}.json", json.dumps(config))


def mock_metas(out: pathlib.Path) -> None:
    metas = [{"model_type": "Llama3_1_8b", "beam_width": 1, "dma_throughput_per_pe": 163, "eos_token_id": 2,
              "token_generating_strategy": {"Fixed": 3}},
             {"model_type": {"Gptj": None}, "beam_width": 4, "dma_throughput_per_pe": 1, "eos_token_id": 0,
              "token_generating_strategy": {"Gaussian": [10, 2.5]}},
             [None, 1, 163, 42, {"SidToTokenLength": [1, 2]}, {"weights": "w.safetensors", "block_size": 4}],
             {"beam_width": 2, "dma_throughput_per_pe": 5, "eos_token_id": 7, "token_generating_strategy": "Infinite"},
             {"beam_width": 1, "dma_throughput_per_pe": 5, "eos_token_id": 7,
              "token_generating_strategy": {"Uniform": [1, 9]}}]
    for index, meta in enumerate(metas):
        put(out, "mock_meta_fuzz", f"meta-{index}.json", json.dumps(meta))


def main() -> int:
    out = pathlib.Path(sys.argv[1])
    scratch = out / ".scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    models = ir_files(out, scratch)
    json_documents(out, models)
    vector_programs(out)
    chip_configs(out)
    compiler_configs(out)
    bridge_replies(out)
    small_texts(out)
    card_messages(out)
    artifacts(out)
    parameter_files(out)
    hf_configs(out)
    mock_metas(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
