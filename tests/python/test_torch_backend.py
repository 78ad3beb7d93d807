"""The torch submodule: the compile backend and the compiled-graph runners, over the compiler
stand-in of platform/native-compiler. Graphs run on an emulated card in a child interpreter
(the emulator's libraries are found through the library path, read when a process starts);
what fails before a device is reached is checked here."""

import inspect
import pathlib
import sys
import textwrap

import pytest
import torch

import velmora.native_runtime as nr
from test_npu_devices import ROOT, Card

sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "platform" / "native-compiler")]
import native_compiler  # noqa: E402
from ir_fixtures import models  # noqa: E402

vt = nr.torch


def add(x, y):
    return x + y


X = torch.arange(8, dtype=torch.float32)


@pytest.fixture(autouse=True)
def compiler(monkeypatch):
    # The module's functions are fetched once per process: the same module stands in for every test.
    sys.modules["velmora.native_compiler"] = native_compiler
    native_compiler.calls.clear()
    native_compiler.switches.clear()
    yield native_compiler


def test_classes_and_signatures():
    assert vt.__all__ == ["VelmoraBackend", "CompiledGraphRunner", "CompiledGraphAsyncRunner"]
    assert vt.VelmoraBackend.__doc__.startswith("Torch Dynamo backend for Morvanth.")
    assert vt.CompiledGraphAsyncRunner.__doc__.startswith("Async variant for CompiledGraphRunner.")
    assert str(inspect.signature(vt.VelmoraBackend)) == "(target_npu, only_cpu_tasks=False, compiler_config=None)"
    for runner in [vt.CompiledGraphRunner, vt.CompiledGraphAsyncRunner]:
        assert str(inspect.signature(runner)) == "(edf)"


@pytest.mark.parametrize("arguments", [(1,), ("morvanth", None), ("morvanth", False, [])])
def test_the_backend_refuses_arguments_of_the_wrong_kind(arguments):
    with pytest.raises(TypeError):
        vt.VelmoraBackend(*arguments)


def test_a_target_without_a_utf8_form_is_refused_as_the_interpreter_encodes_it():
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        vt.VelmoraBackend("morvanth\udcff")


def test_the_compiler_sees_the_fixed_keywords_and_inputs_as_a_tuple(compiler, tmp_path, monkeypatch):
    monkeypatch.setenv("VELMORA_DEVICE_ROOT", str(tmp_path))
    backend = vt.VelmoraBackend("morvanth", True, {"level": 1})
    gm = torch.fx.symbolic_trace(add)
    with pytest.raises(TypeError, match="PyTuple"):
        backend(gm, {"x": X})
    assert compiler.calls == []
    # No device tree under the root: the layouts are derived, then no device is found.
    with pytest.raises(RuntimeError, match="^No suitable device available$"):
        backend(gm, [X, X])
    assert compiler.calls == [{"target_ir": "edf", "target_npu": "morvanth", "skip_trace": True,
                               "only_cpu_tasks": True, "config": {"level": 1}, "inputs": 2}]


@pytest.mark.parametrize(
    "call, error, text",
    [
        # The graph module is only the compiler's: None reaches it too.
        (lambda: vt.VelmoraBackend("m")(None, []), RuntimeError, "the compile failed (switched on)"),
        (lambda: vt.VelmoraBackend("m")(graph_module=None, inputs=()), RuntimeError,
         "the compile failed (switched on)"),
        (lambda: vt.VelmoraBackend("m")(add, None), TypeError, "'NoneType' object cannot be converted to 'PyTuple'"),
        # A runner asks its object for the compiled graph.
        (lambda: vt.CompiledGraphRunner(None), AttributeError, "'NoneType' object has no attribute 'encapsulate'"),
        (lambda: vt.CompiledGraphRunner(edf=None), AttributeError, "'NoneType' object has no attribute 'encapsulate'"),
        (lambda: vt.CompiledGraphAsyncRunner(None), AttributeError,
         "'NoneType' object has no attribute 'encapsulate'"),
    ],
)
def test_none_is_an_argument_like_any_other(compiler, call, error, text):
    compiler.switches.add("fail")
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == text
    assert len(compiler.calls) == (1 if error is RuntimeError else 0)


def test_what_the_compiler_gives_must_be_an_edf(compiler):
    gm = torch.fx.symbolic_trace(add)
    compiler.switches.add("lir")
    with pytest.raises(RuntimeError, match="^Unexpected IR$"):
        vt.VelmoraBackend("morvanth")(gm, [X, X])
    with pytest.raises(RuntimeError, match=r"^Unexpected IR\.$"):
        vt.CompiledGraphRunner(compiler.compile(gm, (X, X), target_ir="edf", target_npu="", skip_trace=True,
                                                only_cpu_tasks=False, config=None))
    compiler.switches = {"fail"}
    with pytest.raises(RuntimeError, match="switched on"):
        vt.VelmoraBackend("morvanth")(gm, [X, X])
    compiler.switches = set()
    with pytest.raises(NotImplementedError):
        vt.VelmoraBackend("morvanth")(torch.fx.symbolic_trace(lambda x, y: x * y), [X, X])


CARD_CHECKS = textwrap.dedent("""
    import asyncio
    import sys

    import torch

    root = sys.argv[1]
    sys.path[:0] = [f"{root}/tools", f"{root}/platform/native-compiler", f"{root}/tests/python"]
    import native_compiler
    sys.modules["velmora.native_compiler"] = native_compiler
    import velmora.native_runtime as nr
    from ir_fixtures import models
    from test_torch_backend import add, expect_fault, expect_error

    vt = nr.torch
    x = torch.arange(1024, dtype=torch.float32)
    y = torch.full((1024,), 0.25)

    compiled = torch.compile(add, backend=vt.VelmoraBackend("morvanth"))
    assert torch.equal(compiled(x, y), x + y)
    assert compiled(y, x).data_ptr() % 4096 == 0  # the sprint's own output buffer, not torch's memory
    assert (native_compiler.calls[-1]["target_ir"], native_compiler.calls[-1]["skip_trace"]) == ("edf", True)

    fn = vt.VelmoraBackend("morvanth")(torch.fx.symbolic_trace(add), [x, y])
    (out,) = fn(x, y, "surplus, not looked at")
    out.add_(1)  # written in place: the tensor is the output buffer, held write-locked
    address = out.data_ptr()
    del out
    (again,) = fn(x, x)  # the buffer went back to the sprint's pool and is written again
    assert again.data_ptr() == address and torch.equal(again, x + x)
    assert torch.equal(fn(x.reshape(1, 1024), y)[0], x + y)  # axes of size 1 are left out
    expect_fault(lambda: fn(x, y, a=None), "assertion failed: kwargs.is_none() || kwargs.unwrap().is_empty()")
    expect_fault(lambda: fn(x, 3), "assertion failed: input_tensor.is_instance(&well_known::torch::Tensor(py)?)?")
    expect_fault(lambda: fn(x.reshape(2, 512), y), "Failed assertion Some(2) == Some(1024) for iteration 0")
    # Both stride lists are shown, the contiguous input's empty one too.
    strided = torch.arange(2048, dtype=torch.float32)[::2]
    expect_fault(lambda: fn(strided, y), "assertion `left == right` failed\\n  left: [2]\\n right: []")
    expect_fault(lambda: fn(x, strided), "assertion `left == right` failed\\n  left: [2]\\n right: []")
    expect_error(lambda: fn(x), RuntimeError, "Failed to run: ")

    edf = nr._test_support.compiled_ir(models.npu_add_model(1024).to_bytes())
    (out,) = vt.CompiledGraphRunner(edf)(x, y)
    assert torch.equal(out, x + y)
    expect_error(lambda: vt.CompiledGraphRunner(edf)(x), RuntimeError, "Failed to run: ")
    runner = vt.CompiledGraphAsyncRunner(edf)
    empty = models.npu_add_model(8)
    empty.document["Edf"].update(nodes=[], outputs=[])
    outputless = vt.CompiledGraphAsyncRunner(nr._test_support.compiled_ir(empty.to_bytes()))

    async def main():
        (out,) = await runner(x, y)
        assert torch.equal(out, x + y)
        assert await outputless(x[:8], x[:8]) == []
        expect_fault(lambda: runner(x, 3), "assertion failed: input_tensor")  # the call itself fails
        pending = runner(x)  # a run failure is the awaitable's
        await expect_async_error(pending, RuntimeError, "Failed to run: ")

    async def expect_async_error(awaitable, cls, prefix):
        try:
            await awaitable
        except cls as error:
            assert str(error).startswith(prefix), error
        else:
            raise AssertionError("no error")

    asyncio.run(main())
    print("ran")
""")


def expect_fault(call, text):
    """The call ends with the fatal-error exception, which handlers for Exception do not catch."""
    try:
        call()
    except Exception as error:
        raise AssertionError(f"an ordinary exception: {error!r}") from error
    except BaseException as error:
        assert str(error).startswith(text), error
    else:
        raise AssertionError("no fault")


def expect_error(call, cls, prefix):
    try:
        call()
    except cls as error:
        assert str(error).startswith(prefix), error
    else:
        raise AssertionError("no error")


def test_compiled_graphs_run_on_the_emulated_card(tmp_path):
    card = Card(tmp_path)
    assert "ran" in card.run(CARD_CHECKS, ROOT).splitlines()


# Tensors of the graphs' input layouts but another element type, for a graph on the host and one
# on the card: each call is refused before anything runs, where the run read the tensor's bytes
# as float32 values (an int32 tensor as bit patterns, a float64 one as twice as many values).
OTHER_ELEMENT_TYPES = textwrap.dedent("""
    import asyncio
    import sys

    import torch

    sys.path.insert(0, f"{sys.argv[1]}/tools")
    import velmora.native_runtime as nr
    from ir_fixtures import models

    host = models.host_add_model()
    weight = torch.from_numpy(models.default_weight())
    graphs = [(host, torch.arange(6, dtype=torch.float32).reshape(2, 3), weight),
              (models.npu_add_model(8), torch.arange(8, dtype=torch.float32), torch.full((8,), 0.25))]
    for model, x, y in graphs:
        edf = nr._test_support.compiled_ir(model.to_bytes())
        blocking, runner = nr.torch.CompiledGraphRunner(edf), nr.torch.CompiledGraphAsyncRunner(edf)
        npu = model is not host
        inputs = lambda first: (first, y) if npu else (first,)
        (out,) = blocking(*inputs(x))
        assert torch.equal(out, x + y), out
        for dtype, expected in [(torch.int32, "i32"), (torch.float64, "f64"), (torch.float16, "f16"),
                                (torch.bfloat16, "bf16"), (torch.int64, "i64"), (torch.bool, "bool")]:
            for call in [blocking, runner]:
                try:
                    call(*inputs(x.to(dtype)))
                except TypeError as error:
                    assert str(error) == f"input 0: unexpected data type (expected f32, got {expected})", error
                else:
                    raise AssertionError(f"{dtype} taken for float32")
        if npu:  # the second input is checked too
            try:
                blocking(x, y.to(torch.int32))
            except TypeError as error:
                assert str(error) == "input 1: unexpected data type (expected f32, got i32)", error
            else:
                raise AssertionError("int32 taken for float32")

        async def main():
            (out,) = await runner(*inputs(x))
            assert torch.equal(out, x + y), out

        asyncio.run(main())
    print("ran")
""")


def test_tensors_of_another_element_type_are_refused(tmp_path):
    card = Card(tmp_path)
    assert "ran" in card.run(OTHER_ELEMENT_TYPES, ROOT).splitlines()


# Tensors without memory, a fake one (as torch's shape-propagating tracers make) and one whose
# storage was let go (as sharded training frees parameters), given to a graph on the host and to
# one on the card: refused before anything runs, where the host graph read address zero (the
# process died) and the card's copy failed.
FAKE_INPUTS = textwrap.dedent("""
    import sys
    import warnings

    import torch
    from torch._subclasses import FakeTensorMode

    sys.path.insert(0, f"{sys.argv[1]}/tools")
    import velmora.native_runtime as nr
    from ir_fixtures import models

    def freed(shape):
        tensor = torch.ones(shape)
        tensor.untyped_storage().resize_(0)
        return tensor

    warnings.simplefilter("ignore")  # torch's own warning on the fake tensor's data pointer
    fake = FakeTensorMode()
    for model, shape, arguments in [(models.host_add_model(), (2, 3), 1), (models.npu_add_model(8), (8,), 2)]:
        runner = nr.torch.CompiledGraphRunner(nr._test_support.compiled_ir(model.to_bytes()))
        real = torch.ones(shape)
        for memoryless in [fake.from_tensor(real), freed(shape)]:
            try:
                runner(*[memoryless] * arguments)
            except BufferError as error:
                assert str(error) == "a DLPack tensor with elements but no data", error
            else:
                raise AssertionError(f"a tensor without memory was run: {type(memoryless)}")
        (out,) = runner(*[real] * arguments)
        assert out.shape == shape, out
    print("ran")
""")


def test_tensors_without_memory_are_refused(tmp_path):
    assert "ran" in Card(tmp_path).run(FAKE_INPUTS, ROOT).splitlines()


# Graphs whose input has axes of size 1: a tensor of exactly that shape is taken, where leaving
# its axes of size 1 out before comparing refused every tensor; other shapes keep their faults.
SIZE_ONE_AXES = textwrap.dedent("""
    import asyncio
    import sys

    import numpy as np
    import torch

    root = sys.argv[1]
    sys.path[:0] = [f"{root}/tools", f"{root}/tests/python"]
    import velmora.native_runtime as nr
    from ir_fixtures import models
    from test_torch_backend import expect_fault

    for shape, wrong, fault in [((1, 3), (3,), "Failed assertion Some(3) == Some(1) for iteration 0"),
                                ((2, 1, 3), (2, 3), "Failed assertion Some(3) == Some(1) for iteration 1"),
                                ((1, 1), (1,), "Failed assertion None == Some(1) for iteration 0")]:
        weight = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
        edf = nr._test_support.compiled_ir(models.host_add_model(weight).to_bytes())
        blocking, runner = nr.torch.CompiledGraphRunner(edf), nr.torch.CompiledGraphAsyncRunner(edf)
        x = torch.full(shape, 0.5)

        async def call_async(*tensors):
            return await runner(*tensors)

        for call in [blocking, lambda *tensors: asyncio.run(call_async(*tensors))]:
            (out,) = call(x)
            assert torch.equal(out, x + torch.from_numpy(weight)), (shape, out)
            expect_fault(lambda: call(torch.zeros(wrong)), fault)
    print("ran")
""")


def test_a_tensor_of_the_inputs_own_shape_is_taken_also_with_axes_of_size_one(tmp_path):
    card = Card(tmp_path)
    assert "ran" in card.run(SIZE_ONE_AXES, ROOT).splitlines()


# Runs of one loaded graph at once, asynchronous and from threads: each sum is its own.
CONCURRENT_RUNS = textwrap.dedent("""
    import asyncio
    import concurrent.futures
    import sys

    import torch

    sys.path.insert(0, f"{sys.argv[1]}/tools")
    import velmora.native_runtime as nr
    from ir_fixtures import models

    edf = nr._test_support.compiled_ir(models.npu_add_model(1024).to_bytes())
    x = torch.arange(1024, dtype=torch.float32)
    blocking, runner = nr.torch.CompiledGraphRunner(edf), nr.torch.CompiledGraphAsyncRunner(edf)

    def call(k):
        (out,) = blocking(x, torch.full((1024,), float(k)))
        assert torch.equal(out, x + k), k

    async def main():
        outputs = await asyncio.gather(*(runner(x, torch.full((1024,), float(k))) for k in range(16)))
        for k, (out,) in enumerate(outputs):  # all held at once: sixteen buffers
            assert torch.equal(out, x + k), k

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(call, range(32)))
    asyncio.run(main())
    print("ran")
""")


def test_runs_of_one_loaded_graph_in_flight_at_once_each_give_their_own_sum(tmp_path):
    assert "ran" in Card(tmp_path).run(CONCURRENT_RUNS, ROOT).splitlines()


# Calls cancelled at once and the process ending right after: the sprint lets the inputs' last
# windows go on its own threads while the interpreter ends, and the managed tensors are left to
# the process's end then, not deleted with the lock asked for (which ended the thread inside a
# frame that must not unwind: the process aborted).
CANCELLED_AT_EXIT = textwrap.dedent("""
    import asyncio
    import sys

    import torch

    sys.path.insert(0, f"{sys.argv[1]}/tools")
    import velmora.native_runtime as nr
    from ir_fixtures import models

    edf = nr._test_support.compiled_ir(models.npu_add_model(1 << 16).to_bytes())
    runner = nr.torch.CompiledGraphAsyncRunner(edf)

    async def main():
        futures = [runner(torch.full((1 << 16,), float(k)), torch.ones(1 << 16)) for k in range(16)]
        await asyncio.sleep(0)
        for future in futures:
            future.cancel()

    asyncio.new_event_loop().run_until_complete(main())
    print("ran")
""")


def test_imported_inputs_let_go_while_the_interpreter_ends_leave_the_process_whole(tmp_path):
    card = Card(tmp_path)
    # The runners' text log goes to standard output at INFO unless told otherwise: a late line
    # of it could land inside the child's own.
    card.env.update(VELMORA_LOG="warn")
    for _ in range(5):
        assert "ran" in card.run(CANCELLED_AT_EXIT, ROOT).splitlines()


LOGGED_RUN = textwrap.dedent("""
    import sys

    import torch

    sys.path.insert(0, f"{sys.argv[1]}/tools")
    import velmora.native_runtime as nr
    from ir_fixtures import models

    edf = nr._test_support.compiled_ir(models.npu_add_model(1024).to_bytes())
    nr.torch.CompiledGraphRunner(edf)(torch.ones(1024), torch.ones(1024))
""")


def test_the_text_log_leaves_out_the_spans_its_filter_refuses(tmp_path):
    # The sprint's span "run" (target telemetry_uncategorized, INFO) holds the allocator's event.
    card = Card(tmp_path)
    event = "velmora_sprinter::buffer::alloc: "
    cases = [
        ("info", "run{name=Sprinter::run cat=Sprinter}: " + event),
        ("velmora_sprinter=info", event),
        ("info,telemetry_uncategorized=warn", event),
    ]
    for directives, shown in cases:
        card.env.update(VELMORA_LOG=directives, NO_COLOR="1")
        (line,) = [line for line in card.run(LOGGED_RUN, ROOT).splitlines() if event in line]
        assert line.split(maxsplit=2)[2].startswith(shown), (directives, line)  # after the time and level


# Loads and runs the fixture model argv[2] once, on inputs of ones.
LOGGED_LOAD = textwrap.dedent("""
    import sys

    import torch

    sys.path.insert(0, f"{sys.argv[1]}/tools")
    import velmora.native_runtime as nr
    from ir_fixtures import models

    model, inputs = {"npu-add": (models.npu_add_model(1024), [(1024,), (1024,)]),
                     "host-add": (models.host_add_model(), [(2, 3)]),
                     "host-chain": (models.host_chain_model(), [(2, 3)])}[sys.argv[2]]
    nr.torch.CompiledGraphRunner(nr._test_support.compiled_ir(model.to_bytes()))(*map(torch.ones, inputs))
""")

BUILD_SPAN = "from_edf_graph{ir_tag=None alias=None max_multiplicity=2 name=SprintBuilder::from_edf_graph cat=Sprinter}"
MAPPED = BUILD_SPAN + ": velmora_sprinter::build::ir_graph: Mapped "


@pytest.mark.parametrize("model, shown", [
    ("npu-add", [
        # The plan of the loaded graph, of which the executor admits two runs at once.
        'Asynchronously running SequentialSprint { num_inputs: 2, init_regs: [r0=None, r1=None], runs: [.../*\n'
        '  [1/1] Supertask #1:2 (also known as "npu0") (i0=r0=T#1:0"t0@N" i1=r1=T#1:1"t1@N" -> o0=r0=T#1:2)\n'
        "*/...], outputs: [0], max_multiplicity: 2 }\n",
        # The program's load runs inside its span, inside the build's.
        f" DEBUG {BUILD_SPAN}:load_to_device{{ir_tag=None alias=None name=NpuProgram::load_to_device cat=Sprinter "
        "device=npu:0:0}: velmora_sprinter::npu::program: Loading task to core npu:0:0: ",
        # Graph inputs and the output on the host, then the inputs the program reads in place on the NPU.
        f"{MAPPED}graph input TensorIndex(0) in CPU to tensor #1:0: f32\n",
        f"{MAPPED}graph input TensorIndex(1) in CPU to tensor #1:1: f32\n",
        f"{MAPPED}graph output TensorIndex(2) in CPU to tensor #1:2: f32\n",
        f"{MAPPED}TensorIndex(0) in NPU to tensor #1:0: f32\n",
        f"{MAPPED}TensorIndex(1) in NPU to tensor #1:1: f32\n",
    ]),
    ("host-add", [
        # A host step shows as its graph's summary, in the build's trace and in the run's debug lines.
        f"{MAPPED}graph input TensorIndex(0) in CPU to tensor #1:0: f32\noffset: 0, [None=2:3, None=3:1]\n"
        "no buffer\nname: input\nsource: unknown\n",
        f'{MAPPED}a CPU task to supertask #1:2 ([T#1:0] -> [T#1:1]): Some(Op::inputs: [TensorIndex(0)], '
        'Op::outputs: [TensorIndex(2)], Op::operator: Some(Operator { name: "add", ',
        '[1/1] Running Op::inputs: [TensorIndex(0)], Op::outputs: [TensorIndex(2)], Op::operator: Some(',
    ]),
    ("host-chain", [
        # The tensor between the nodes gets its host pool when the nodes' inputs are mapped; the
        # second node writes the graph output's tensor.
        f"{MAPPED}TensorIndex(3) in CPU to tensor #1:2: f32\n",
        f"{MAPPED}a CPU task to supertask #1:2 ([T#1:0] -> [T#1:2]): Some(Op::inputs: [TensorIndex(0)], ",
        f"{MAPPED}a CPU task to supertask #1:3 ([T#1:2] -> [T#1:1]): Some(Op::inputs: [TensorIndex(3)], ",
    ]),
])
def test_the_log_shows_how_a_loaded_graph_was_built(tmp_path, model, shown):
    card = Card(tmp_path)
    card.env.update(VELMORA_LOG="debug,velmora_sprinter::build=trace", NO_COLOR="1")
    log = card.run(LOGGED_LOAD, ROOT, model)
    for text in shown:
        assert text in log, (text, log[-3000:])
