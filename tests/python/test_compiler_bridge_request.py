"""What the compiler bridge sends, read back with the protobuf library from the stand-in's own
message definitions."""

import importlib
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
PROTO = ROOT / "platform" / "compiler-bridge" / "bridge.proto"


def load_messages(out_dir):
    subprocess.run(["protoc", f"--proto_path={PROTO.parent}", f"--python_out={out_dir}", PROTO.name], check=True)
    sys.path.insert(0, str(out_dir))
    try:
        return importlib.import_module("bridge_pb2")
    finally:
        sys.path.remove(str(out_dir))


def test_compile_request_decodes_with_the_protobuf_library(tmp_path):
    messages = load_messages(tmp_path)
    record = tmp_path / "request.bin"
    env = dict(os.environ)
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    env["VELMORA_BRIDGE_STANDIN_RECORD"] = str(record)
    subprocess.run([str(BUILD / "src" / "compiler" / "compiler-bridge-probe")], env=env, check=True)

    frame = record.read_bytes()
    assert int.from_bytes(frame[:8], "big") == len(frame) - 8
    request = messages.BridgeRequest.FromString(frame[8:])
    assert request.WhichOneof("request") == "compile"
    compile_request = request.compile
    options = compile_request.options
    assert options.target_ir == "lir"
    assert options.target_npu == "morvanth"
    assert options.integer_option_4 == -5
    assert options.integer_option_11 == 1 << 20
    assert options.HasField("flag_option_6") and not options.flag_option_6
    assert options.flag_option_15
    assert options.text_option_14 == "fourteen"
    assert options.WhichOneof("choice_a") == "choice_a_second"
    assert options.choice_b_third == "third"
    assert options.HasField("text_option_23") and options.text_option_23 == ""
    for absent in ("text_option_2", "integer_option_9", "flag_option_5", "text_option_22"):
        assert not options.HasField(absent)
    assert compile_request.request_text_3 == "text three"
    assert compile_request.request_text_6 == "text six"
    assert not compile_request.HasField("request_text_7")
    assert compile_request.HasField("request_flag_5") and not compile_request.request_flag_5
    assert list(compile_request.models) == [b"\x00\xff\xfe model", b"m" * 300]
    assert compile_request.config_yaml == "b: 1\na:\n  - true\n  - null\n"
    # Re-encoding the decoded message with the library gives the same bytes.
    assert request.SerializeToString() == frame[8:]
