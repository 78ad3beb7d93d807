"""The readers of an LLM artifact's pipelines from Python objects (pipeline description,
supertasks and communication groups, tensors and parameter values, topology constraints, the
list of pipelines with their metadata) and what the engine derives from them: pipeline names,
resolved devices, KV-cache slices, the supertask graph, and compiled IR taken out of a capsule."""
import contextlib
import os
import pathlib
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

from velmora.native_runtime import _test_support as hooks

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import pipeline_objects as po  # noqa: E402
from ir_fixtures import host_add_model  # noqa: E402
from test_llm_interfaces import extraction_chain as chain  # noqa: E402


@contextlib.contextmanager
def fatal_error(match):
    """The module's FatalError, which is no Exception, with its whole text matching."""
    with pytest.raises(BaseException, match=match) as raised:
        yield
    assert type(raised.value).__name__ == "FatalError" and not isinstance(raised.value, Exception)


def with_attributes(base, **changes):
    return SimpleNamespace(**{**vars(base), **changes})


def test_a_pipeline_with_every_kind_of_record():
    supertasks = {
        "in": po.supertask("INPUT", [], ["x"]),
        "a": po.compute(("x", "w"), ["t"]),
        "b": po.compute(["t"], ["u"], blob="b0", kind="FX"),
        "send": po.communication("SEND", "g", "d0", ["u"], []),
        "reduce": po.communication("REDUCE", "r", "d1", [], [], device_idx=True, reduce_op="MAX", dst="d0"),
        "bc": po.communication("BROADCAST", "c", "d1", [], [], src="d0"),
        "out": po.supertask("OUTPUT", ["u"], []),
    }
    tensors = {"x": po.tensor((4, 1024)), "t": po.tensor([]), "u": po.tensor(dtype="bf16"),
               "w": po.tensor((2, 3), param_file="p0", name="wf", name_in_graph="wg")}
    blob = object()
    read = hooks._llm_pipeline(po.pipeline(
        supertasks, tensors, devices={"z": "cpu", "m": "morvanth(4)", "d1": "npu:1:0-3", "d0": "npu:0:2"},
        blobs={"b0": blob}, param_files={"p0": po.param_file(pathlib.Path("/p/w.safetensors"))},
        device_constraints=(po.topology([["d0", "d1"], ["z", "d0"]]),)))
    assert [key for key, _ in read["devices"]] == ["d0", "d1", "m", "z"]
    assert dict(read["devices"])["m"] == "Device::abstract(4)"
    assert dict(read["devices"])["d0"] == "Device::npu(0, 2)"
    assert read["device_constraints"] == [([2, 2], ["d0", "d1", "z", "d0"])]
    assert read["tensors"]["t"] == ([], "f32", None)
    assert read["tensors"]["w"] == ([2, 3], "f32", ("/p/w.safetensors", "Safetensors", "wf", "wg", "(0, 2),(0, 3)"))
    assert read["supertasks"]["a"] == ("EDF", ["x", "w"], ["t"], ("d0", blob))
    assert read["supertasks"]["b"][3][1] is blob
    assert read["supertasks"]["reduce"] == ("Comm", [], [], ("r", "d1", 1, "Reduce(Max, d0)"))
    assert read["supertasks"]["bc"][3][3] == "BroadCast(d0)"
    assert read["supertasks"]["in"] == ("Input", [], ["x"], None)


@pytest.mark.parametrize("edit, error, text", [
    (dict(version="0.1.0 "), ValueError, "Unsupported pipeline schema version 0.1.0 "),
    (dict(version=None), TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    (dict(blobs=[]), TypeError, "'list' object cannot be converted to 'PyDict'"),
    (dict(device_constraints="d0"), TypeError, "Can't extract `str` to `Vec`"),
    (dict(devices={"d0": "gpu:0"}), ValueError, 'Unsupported device "gpu:0"'),
    (dict(devices={"d0": "morvanth(x)"}), ValueError, 'Bad textual device format "morvanth(x)"'),
    (dict(name=3), TypeError, "'int' object cannot be converted to 'PyString'"),
    (dict(tensors={"x": po.tensor(dtype="float32")}), ValueError, 'Unsupported data type "float32"'),
    (dict(tensors={"x": SimpleNamespace(shape="ab", dtype="f32")}), TypeError, "Can't extract `str` to `Vec`"),
    (dict(tensors={"x": po.tensor(param_file="p9")}), ValueError, "No such param_file id p9"),
    (dict(tensors={"x": SimpleNamespace(shape=[1], dtype="f32", value=None)}), AttributeError, "param_file"),
    (dict(supertasks={"a": po.compute([], [], blob="b9")}), ValueError, "No such blob id b9"),
    (dict(supertasks={"a": po.supertask("SEND", [], [], group="g", device="d0", device_idx=0)}), AttributeError,
     "metadata"),
    (dict(supertasks={"a": po.supertask("SEND", [], [], device="d0", device_idx=0)}), AttributeError,
     "'types.SimpleNamespace' object has no attribute 'group'"),
    (dict(supertasks={"a": po.communication("SEND", 7, "d0", [], [])}), TypeError,
     "failed to extract field CommGroup.0"),
    (dict(supertasks={"a": po.communication("ALL_REDUCE", "g", "d0", [], [], reduce_op="sum")}), ValueError,
     "Invalid reduce op: sum"),
    (dict(supertasks={"a": po.communication("ALL_REDUCE", "g", "d0", [], [], reduce_op=1)}), TypeError,
     "'int' object cannot be converted to 'PyString'"),
    (dict(supertasks={"a": po.communication("ALL_GATHER", "g", "d0", [], [], device_idx=-1)}), OverflowError, ""),
    (dict(supertasks={"a": po.supertask(SimpleNamespace(name="fx"), [], [], group="g", device="d0", device_idx=0,
                                        metadata=None)}), ValueError, "Invalid communication task kind: fx"),
    (dict(supertasks={"a": po.supertask("FX", "x", [], device="d0", data_blob="b0")}), TypeError,
     "Can't extract `str` to `Vec`"),
    (dict(device_constraints=[po.topology(["d0"], type="Topology")]), ValueError,
     'Unknown constraint type "Topology"'),
    (dict(device_constraints=[po.topology([])]), TypeError, "Topology constraint has an empty list"),
    (dict(device_constraints=[po.topology(("d0",))]), TypeError, "'tuple' object cannot be converted to 'PyList'"),
    (dict(device_constraints=[po.topology([["d0"], "d1"])]), TypeError,
     "'str' object cannot be converted to 'PyList'"),
    (dict(device_constraints=[po.topology([["d0", "d1"], ["d0"]])]), TypeError,
     "Topology constraint has an inferred shape of [2, 2],\n" + " " * 21
     + "but another possible shape [2, 1] has been observed"),
])
def test_malformed_pipelines_raise_their_first_failure(edit, error, text):
    with pytest.raises(error) as raised:
        hooks._llm_pipeline(with_attributes(po.pipeline(), **edit))
    if text:
        messages = [message for _, message in chain(raised.value)]
        assert text in messages or (error is AttributeError and text in messages[0]), messages


def test_field_errors_name_their_record_and_missing_fields_their_table():
    def failure(**edit):
        with pytest.raises(Exception) as raised:
            hooks._llm_pipeline(with_attributes(po.pipeline(), **edit))
        return chain(raised.value)

    assert failure(supertasks={"a": po.compute([1], [])})[0] == (TypeError, "failed to extract field TensorId.0")
    assert failure(supertasks={3: po.compute([], [])})[0] == (TypeError, "failed to extract field SuperTaskId.0")
    assert failure(device_constraints=[po.topology(["d0", 4])])[0] == (TypeError,
                                                                       "failed to extract field DeviceId.0")
    assert failure(param_files={"p0": po.param_file(format=SimpleNamespace(name="safetensors"))}) == [
        (TypeError, "failed to extract field ParamFile.format"),
        (ValueError, "Invalid param file format safetensors")]
    assert failure(tensors={"x": po.tensor(placements=[(5, 3)])})[-1] == (
        ValueError, "placement range (5, 3) ends before it starts")
    # A slice without a device is the lookup's own error, under the fields that lead to it.
    deviceless = po.tensor_slice("past_key_values_0_0")
    del deviceless.__dict__["device"]
    assert failure(metadata=po.metadata(slice_inputs={"s": deviceless}))[-2:] == [
        (TypeError, "failed to extract field MetadataTensorSlices.inputs"),
        (AttributeError, "'types.SimpleNamespace' object has no attribute 'device'")]
    slices = po.metadata(slice_inputs={"s": po.tensor_slice("past_key_values_0_0", placements=[(0, 1), (4, 2)])})
    assert failure(metadata=slices)[-2:] == [(TypeError, "failed to extract field Placements.0"),
                                         (ValueError, "placement range (4, 2) ends before it starts")]
    bare = po.pipeline()
    for attribute, text in [("version", "Pipeline version is missing"), ("blobs", "blobs field is missing"),
                            ("param_files", "param_files field is missing"),
                            ("device_constraints", "device_constraints field is missing")]:
        del bare.__dict__[attribute]
        with pytest.raises(ValueError, match=f"^{text}$"):
            hooks._llm_pipeline(bare)
        bare = po.pipeline()


def test_a_dict_changed_while_it_is_read_ends_the_reading():
    files = {"p0": None, "p1": po.param_file()}

    class GrowingPath:
        def __fspath__(self):
            files["p2"] = po.param_file()
            return "/params/grown.safetensors"

    files["p0"] = po.param_file(GrowingPath())
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        hooks._llm_pipeline(po.pipeline(param_files=files))


def test_a_dict_whose_keys_change_at_the_same_size_ends_the_reading():
    tensors = {}

    class Swapping:
        dtype = "f32"

        @property
        def shape(self):
            if "x" in tensors:
                del tensors["x"]
                tensors["z"] = po.tensor()
            return [1]

    tensors.update(x=Swapping(), y=po.tensor())
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        hooks._llm_pipeline(po.pipeline(tensors=tensors))

    inputs = {}

    class SwappingMetadata:
        idx, dtype = 0, "f16"

        @property
        def shape(self):
            if "a" in inputs:
                del inputs["a"]
                inputs["c"] = po.tensor_metadata()
            return [1]

    inputs.update(a=SwappingMetadata(), b=po.tensor_metadata())
    with pytest.raises(TypeError) as raised:
        hooks._llm_pipelines([(with_attributes(po.pipeline(), metadata=po.metadata(inputs)),
                               SimpleNamespace(output_logits_size=None))])
    assert chain(raised.value)[-1] == (RuntimeError, "dictionary keys changed during iteration")


def test_a_metadata_dict_emptied_by_its_last_entry_ends_the_reading():
    # The change comes while the only entry is converted: no entry is left to read after it,
    # and the reading still ends instead of giving the entries it took.
    for where in ("tensors", "tensor_slices"):
        entries = {}

        class Clearing:
            idx, dtype, origin, device = 0, "f16", "x", "d0"

            @property
            def shape(self):
                entries.clear()
                return [1]

            @property
            def placements(self):
                entries.clear()
                return [(0, 1)]

        entries["x"] = Clearing()
        meta = po.metadata(entries) if where == "tensors" else po.metadata(slice_inputs=entries)
        with pytest.raises(TypeError) as raised:
            hooks._llm_pipelines([(with_attributes(po.pipeline(), metadata=meta),
                                   SimpleNamespace(output_logits_size=None))])
        assert chain(raised.value)[-1] == (RuntimeError, "dictionary changed size during iteration"), where


def test_a_self_containing_topology_list_is_refused():
    nested = []
    nested.append(nested)
    with pytest.raises(TypeError, match="deeper than 64 levels"):
        hooks._llm_pipeline(po.pipeline(device_constraints=[po.topology(nested)]))
    deep = "d0"
    for _ in range(3):
        deep = [deep]
    assert hooks._llm_pipeline(po.pipeline(device_constraints=[po.topology(deep)]))["device_constraints"] == [
        ([1, 1, 1], ["d0"])]


def test_the_pipeline_list_with_metadata():
    assert hooks._llm_pipelines([]) == ([], [])
    meta = SimpleNamespace(output_logits_size=None)
    inputs = {name: po.tensor_metadata() for name in ("input_ids", "attention_mask", "position_ids")}
    pipelines, metadata = hooks._llm_pipelines(
        ((po.pipeline(meta=po.metadata(inputs)), meta), (po.pipeline(name="p2"), SimpleNamespace(output_logits_size=8))))
    assert [name for name, _ in pipelines[0][0]] == ["attention_mask", "input_ids", "position_ids"]
    assert pipelines[1][1]["name"] == "p2"
    assert metadata == [None, 8]
    with pytest.raises(TypeError, match="cannot be converted to 'PyTuple'"):
        hooks._llm_pipelines([[po.pipeline(), meta]])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        hooks._llm_pipelines([(po.pipeline(), meta, meta)])
    with pytest.raises(ValueError, match="Pipeline version is missing"):
        hooks._llm_pipelines([(SimpleNamespace(), SimpleNamespace())])
    with pytest.raises(TypeError) as raised:
        hooks._llm_pipelines([(po.pipeline(), SimpleNamespace(output_logits_size=-1))])
    assert chain(raised.value)[0] == (TypeError, "failed to extract field PipelineMetadata.output_logits_size")


def test_device_texts():
    assert hooks._llm_device("cpu") == "Device::cpu()"
    assert hooks._llm_device("cpu:2") == "Device::cpu_indexed(2)"
    assert hooks._llm_device("npu:0") == "Device::npu_fused(0, 0..=7)"
    assert hooks._llm_device("morvanth") == "Device::abstract(1)"
    with pytest.raises(ValueError, match="^Unsupported device"):
        hooks._llm_device("gpu")


@pytest.mark.parametrize("name, outcome", [
    ("m-kv0-b4-attn512", "Prefill [4, 512]"),
    ("m-kv1024-b1-attn2048", "Prefill [1, 2048]"),
    ("m-kv2047-b1-attn2048", "Decode [1, 2048]"),
    ("m-x-b2-attn128-decode", "Decode [2, 128]"),
    ("m-kv0-b+4-attn+512", "Prefill [4, 512]"),
    ("m-x-b4-attn512", "invalid pipeline: Bad pipeline name: phase is missing"),
    ("my-model-kv0-b1-attn8", "invalid pipeline: Bad pipeline name: batch_size"),
    ("m-kv4096-b1-attn2048", "invalid pipeline: Bad pipeline name: kv_cache_size"),
    ("m-x-b1-attn0-decode", "invalid pipeline: Bad pipeline name: kv_cache_size"),
])
def test_pipeline_names(name, outcome):
    if outcome.startswith("invalid"):
        with pytest.raises(ValueError, match=f"^{outcome}$"):
            hooks._llm_pipeline_desc(name)
    else:
        assert hooks._llm_pipeline_desc(name)[0] == outcome


def kv_pipeline(inputs, slices, devices=None):
    return po.pipeline(devices=devices, meta=po.metadata({name: po.tensor_metadata() for name in inputs},
                                                         slice_inputs=slices))


def test_past_key_values_by_layer():
    keys, values = hooks._llm_past_key_values(kv_pipeline(
        ["past_key_values_5_0", "past_key_values_5_1", "model.past_key_values_12_0", "Past_key_values_20_1"],
        {"s0": po.tensor_slice("past_key_values_5_0"), "s1": po.tensor_slice("past_key_values_2_7", "d1")}), 32)
    assert len(keys) == len(values) == 13
    assert keys[5] == [("past_key_values_5_0", "(0, 1),(0, 8)", "Device::npu_fused(0, 0..=3)")]
    assert values[2] == [("past_key_values_2_7", "(0, 1),(0, 8)", "Device::npu_fused(1, 0..=3)")]
    assert all(not layer for layer in keys[:5])
    with pytest.raises(ValueError, match="names layer 4000000000 of a model of 32 layers"):
        hooks._llm_past_key_values(kv_pipeline(["past_key_values_4000000000_0"], {}), 32)
    with pytest.raises(ValueError, match="no layer and selector"):
        hooks._llm_past_key_values(kv_pipeline(["past_key_values_99999999999999999999_0"], {}), 32)
    with pytest.raises(ValueError, match="^invalid pipeline: Failed to resolve devices: Unknown device id"):
        hooks._llm_past_key_values(kv_pipeline(["past_key_values_0_0"], {}, {"d0": "morvanth"}), 32)
    with fatal_error("^no entry found for key$"):
        hooks._llm_past_key_values(kv_pipeline(["past_key_values_0_0"], {"s": po.tensor_slice(
            "past_key_values_0_0", "d9")}), 32)


def test_the_supertask_graph_pairs_send_and_recv_across_devices():
    supertasks = {
        "in": po.supertask("INPUT", [], ["x"]), "a": po.compute(["x"], ["t"]),
        "send": po.communication("SEND", "g", "d0", ["t"], []),
        "recv": po.communication("RECV", "g", "d1", [], ["u"]),
        "b": po.compute(["u", "w"], ["y"], device="d1"), "out": po.supertask("OUTPUT", ["y"], [])}
    tensors = {name: po.tensor() for name in "xtuy"}
    tensors["w"] = po.tensor(name="w")
    graph = hooks._llm_pipeline_graph(po.pipeline(supertasks, tensors, meta=po.metadata(
        {"input_ids": po.tensor_metadata(), "past_key_values_0_0": po.tensor_metadata()})))
    assert graph["order"] == ["a", "send", "recv", "b"]
    assert graph["comm_map"] == {"t": "u"}
    assert graph["input_names"] == ["input_ids"]
    assert graph["placed_tensors"]["w"] == (6, "Device::npu_fused(1, 0..=3)")
    assert graph["placed_tensors"]["x"] == (6, "Device::cpu()")
    assert graph["device_row"] == "DeviceRow([Device::npu_fused(0, 0..=3), Device::npu_fused(1, 0..=3)])"


@pytest.mark.parametrize("length", [100, 10_500])
def test_a_long_chain_of_supertasks_is_walked(length):
    names = [f"t{i}" for i in range(1, length)]
    tensors = ["x", *names, "y"]
    supertasks = {f"c{i}": po.compute([tensors[i]], [tensors[i + 1]]) for i in range(length)}
    supertasks.update({"in": po.supertask("INPUT", [], ["x"]), "out": po.supertask("OUTPUT", ["y"], [])})
    graph = hooks._llm_pipeline_graph(po.pipeline(supertasks, {name: po.tensor() for name in tensors}))
    assert graph["order"] == [f"c{i}" for i in range(length)]


def test_fatal_stops_of_the_graph_reach_python_as_the_fatal_error():
    diamond = {"in": po.supertask("INPUT", [], ["x"]), "a": po.compute(["x"], ["t1", "t2"]),
               "b": po.compute(["t1", "t2"], ["y"]), "out": po.supertask("OUTPUT", ["y"], [])}
    with fatal_error(r"^internal error: entered unreachable code: m-kv0-b1-attn8 may have a cyclic "
                     r"dependency\.$"):
        hooks._llm_pipeline_graph(po.pipeline(diamond))
    reduce = {"in": po.supertask("INPUT", [], ["x"]), "a": po.compute(["x"], ["t"]),
              "r": po.communication("REDUCE", "g", "d0", ["t"], [], reduce_op="SUM", dst="d1"),
              "recv": po.communication("RECV", "g", "d1", [], ["y"]), "out": po.supertask("OUTPUT", ["y"], [])}
    with fatal_error(r"^not yet implemented: CommOp::Reduce\(g\)$"):
        hooks._llm_pipeline_graph(po.pipeline(reduce))
    with pytest.raises(ValueError, match="^invalid pipeline: Non-existent device ID d7$"):
        hooks._llm_pipeline_graph(po.pipeline({"in": po.supertask("INPUT", [], ["x"]),
                                               "a": po.compute(["x"], ["y"], device="d7"),
                                               "out": po.supertask("OUTPUT", ["y"], [])}))


def test_compiled_ir_is_taken_once_and_checked():
    ir = host_add_model().to_bytes()
    compiled = hooks.compiled_ir(ir)
    assert hooks._llm_compiled_ir(compiled) == "Edf"
    assert hooks._llm_compiled_ir(compiled) == "Edf"  # each call to encapsulate makes a new capsule

    capsule = compiled.encapsulate()
    once = SimpleNamespace(encapsulate=lambda: capsule)
    hooks._llm_compiled_ir(once)
    with pytest.raises(ValueError, match="^This capsule has been already used$"):
        hooks._llm_compiled_ir(once)

    foreign = hooks.compiled_ir(ir, magic=0x1234)
    with pytest.raises(ValueError, match="another layout"):
        hooks._llm_compiled_ir(foreign)
    kept = foreign.encapsulate()
    with pytest.raises(ValueError, match="another layout"):
        hooks._llm_compiled_ir(SimpleNamespace(encapsulate=lambda: kept))
    with pytest.raises(ValueError, match="another layout"):  # refused, not consumed
        hooks._llm_compiled_ir(SimpleNamespace(encapsulate=lambda: kept))

    import ctypes
    make_capsule = ctypes.pythonapi.PyCapsule_New
    make_capsule.restype, make_capsule.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    for name in (b"velmora_compiler.CompiledIr", b"other"):
        with pytest.raises(TypeError, match="^Unexpected capsule name$"):
            hooks._llm_compiled_ir(SimpleNamespace(encapsulate=lambda n=name: make_capsule(1, n, None)))
    with pytest.raises(TypeError, match="cannot be converted to 'PyCapsule'"):
        hooks._llm_compiled_ir(SimpleNamespace(encapsulate=lambda: 3))
    with pytest.raises(AttributeError):
        hooks._llm_compiled_ir(object())


def test_a_foreign_compiler_revision_warns_once_and_is_taken():
    ir = host_add_model().to_bytes()
    assert hooks._llm_compiled_ir(hooks.compiled_ir(ir, revision="rev-a")) == "Edf"
    assert not hooks._llm_check_compiler_version("rev-a")
    assert hooks._llm_check_compiler_version("rev-b")
    assert not hooks._llm_check_compiler_version("rev-b")
    assert not hooks._llm_check_compiler_version("f6be11cbc")
    assert hooks._llm_compiled_ir(hooks.compiled_ir(ir, revision="")) == "Edf"


# A pipeline's blob objects are given back with the interpreter lock, which a native thread takes
# through the module's gate: while the interpreter lives the object goes at once; once the
# interpreter ends (here from a finaliser run as it clears the main module), it is left to the
# process's end instead of the thread asking for the lock, which would end that thread inside
# native code and abort the process.
def test_blobs_dropped_on_a_native_thread_while_the_interpreter_lives_and_at_its_end():
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        import pipeline_objects as po
        from velmora.native_runtime import _test_support as hooks

        class Blob:
            pass

        blob = Blob()
        pipeline = po.pipeline(blobs={"b0": blob})
        held = sys.getrefcount(blob)
        hooks._llm_drop_pipeline_on_a_thread(pipeline)
        assert sys.getrefcount(blob) == held

        class AtTheEnd:
            def __init__(self, drop, pipeline):
                self.drop, self.pipeline = drop, pipeline

            def __del__(self):
                self.drop(self.pipeline)

        keeper = AtTheEnd(hooks._llm_drop_pipeline_on_a_thread, pipeline)
        print("ready", flush=True)
    """)
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    child = subprocess.run([sys.executable, "-c", script, str(ROOT / "tools")], env=environment,
                           capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stdout) == (0, "ready\n"), child.stderr
