"""The module `torch_gm_rs`: `print_torch_gm` reads a torch FX graph module into native records
and prints them as one line at file descriptor 1; `CustomFn` is the native callable handed back
to torch. Real torch graphs check the structure (torch names its symbols s75, s96, ...); exact
texts come from duck-typed stand-ins read by the same readers, some of them one at a time
through hidden attributes of `_test_support`."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy
import pytest
import sympy
import torch
import torch.fx
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp

import torch_gm_rs
import velmora.native_runtime as nr

ts = nr._test_support
print_torch_gm = torch_gm_rs.test.print_torch_gm
CustomFn = torch_gm_rs.test.CustomFn
PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"
ADDRESS = r"Py\(0x[0-9a-f]+\)"


# Duck-typed stand-ins: the reader recognises FX nodes by their class name only.
class Node:
    def __init__(self, name, op="call_function", target="t", args=(), kwargs=None, **extra):
        self.name, self.op, self.target, self.args = name, op, target, args
        self.kwargs = {} if kwargs is None else kwargs
        self.stack_trace = extra.pop("stack_trace", None)
        self.users = {}
        if "meta" in extra:
            self.meta = extra.pop("meta")
        assert not extra


class Graph:
    def __init__(self, nodes):
        self.nodes = nodes


class GraphModule:
    def __init__(self, nodes, parameters=None, buffers=None):
        self._parameters = {} if parameters is None else parameters
        self._buffers = {} if buffers is None else buffers
        self.graph = Graph(nodes)


class SymNodeStandIn:
    def __init__(self, expr):
        self.expr = expr


class SymInt:
    def __init__(self, expr):
        self.node = SymNodeStandIn(expr)


def printed(capfd, gm) -> str:
    """The line printed; lines of the text log before it (where an earlier test installed the
    log) are left out."""
    print_torch_gm(gm)
    out, _ = capfd.readouterr()
    assert out.endswith("\n")
    line = out.splitlines(keepends=True)[-1]
    assert line.startswith("gm: ")
    return line


def node_text(capfd, node) -> str:
    """The printed fields of one node, its address taken out."""
    out = printed(capfd, GraphModule([node]))
    return re.sub(ADDRESS, "Py(..)", out)


class Traced(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(3, 2)

    def forward(self, x):
        return torch.relu(self.lin(x)) * 2.0


def test_module_surface():
    assert [name for name in dir(torch_gm_rs) if not name.startswith("__")] == ["test"]
    assert "test" not in sys.modules or sys.modules["test"] is not torch_gm_rs.test
    assert print_torch_gm.__module__ == "test"
    assert print_torch_gm.__text_signature__ == "(gm: torch.fx.GraphModule)"
    assert CustomFn.__module__ == "builtins"


def test_symbolic_trace_prints_one_line_at_fd_1(capfd):
    gm = torch.fx.symbolic_trace(Traced())
    out = printed(capfd, gm)
    assert out.startswith(f"gm: Graph {{ origin: Py({id(gm.graph):#x}), named_nodes: {{\"x\": Node {{ origin: Py(0x")
    assert 'op: CallModule, target: Str("lin"), args: [Node("x")]' in out
    assert re.search(r'target: BuiltinFn\("relu", ' + ADDRESS + r'\), args: \[Node\("lin"\)\]', out)
    assert 'args: [Node("relu"), Float(2.0)]' in out
    assert "tensor_meta: None" in out and "TensorMeta" not in out
    # After shape propagation every node carries its description; passing by keyword is the same.
    ShapeProp(gm).propagate(torch.randn(4, 3))
    print_torch_gm(gm=gm)
    out = capfd.readouterr().out.splitlines()[-1]
    assert ('"lin": Node' in out and "tensor_meta: Some([Some(TensorMeta { shape: [Const(4), Const(2)], "
            "dtype: Float32, requires_grad: true, stride: [Const(2), Const(1)], "
            "memory_format: Some(ContiguousFormat), is_quantized: false, qparams: {} })])" in out)


def test_symbolic_make_fx_graph_carries_symbolic_sizes(capfd):
    gm = make_fx(lambda x: x.reshape(x.shape[0] * 2, -1) + 1, tracing_mode="symbolic")(torch.randn(4, 6))
    out = printed(capfd, gm)
    assert re.search(r'args: \[SymExpr\(Var\("s\d+"\)\), Int\(2\)\]', out)
    assert re.search(r'VecSymExpr\(\[BinOp \{ op: Mul, args: \(Const\(2\), Var\("s\d+"\)\) \}, Const\(-1\)\]\)', out)
    assert re.search(r'TensorMeta \{ shape: \[Var\("s\d+"\), Var\("s\d+"\)\]', out)
    assert re.search(r'target: TorchOp\("aten::add.Tensor", ' + ADDRESS, out)


def small_language_model(kind):
    """A one-layer transformers decoder of random weights, made from its configuration alone."""
    from transformers import GPT2Config, GPT2LMHeadModel, LlamaConfig, LlamaForCausalLM
    torch.manual_seed(0)
    if kind == "gpt2":
        return GPT2LMHeadModel(GPT2Config(n_layer=1, n_embd=32, n_head=2, vocab_size=50, n_positions=16)).eval()
    return LlamaForCausalLM(LlamaConfig(num_hidden_layers=1, hidden_size=32, intermediate_size=64, num_attention_heads=2,
                                        num_key_value_heads=1, vocab_size=50, max_position_embeddings=16)).eval()


@pytest.mark.parametrize("kind, dynamic", [("gpt2", False), ("llama", True)])
def test_the_aten_graphs_of_language_models_are_read_whole(capfd, kind, dynamic):
    """What a compile backend gets from torch for a real decoder (embeddings, layer norms, views,
    attention, slices of symbolic sizes): every node is read and printed, every call of an
    operator overload (ATen's, prims') as a torch operation."""
    from torch._functorch.aot_autograd import aot_module_simplified
    graphs = []

    def backend(gm, inputs):
        def keep(graph, _):
            graphs.append(graph)
            return graph.forward
        return aot_module_simplified(gm, inputs, fw_compiler=keep)

    torch._dynamo.reset()
    with torch.no_grad():
        torch.compile(small_language_model(kind), backend=backend, dynamic=dynamic)(torch.tensor([[1, 2, 3, 4]]),
                                                                                    use_cache=False)
    assert graphs
    for gm in graphs:
        out = printed(capfd, gm)
        nodes = list(gm.graph.nodes)
        assert out.count(" Node { origin: ") == len(nodes) > 50
        calls = [node for node in nodes if node.op == "call_function"]
        assert len(re.findall(r'target: TorchOp\("(aten|prims)::', out)) == sum(
            isinstance(node.target, torch._ops.OpOverload) for node in calls) > 20
        if dynamic:
            assert re.search(r'TensorMeta \{ shape: \[Const\(1\), Var\("s\d+"\)', out)


def test_parameters_and_buffers_report_their_storage_memory():
    base = torch.arange(10, dtype=torch.float64)
    view = base[3:]
    parameter = torch.nn.Parameter(torch.zeros(4, dtype=torch.float16))
    memory = ts._fx_tensor_memory({"base": base, "view": view, "w": parameter, "empty": torch.empty(0)})
    start, size = base.untyped_storage().data_ptr(), base.untyped_storage().nbytes()
    assert memory["base"] == (start, size)
    assert memory["view"] == (start + 3 * 8, size - 3 * 8)
    assert memory["w"] == (parameter.untyped_storage().data_ptr(), 8)
    assert memory["empty"][1] == 0
    assert ts._fx_tensor_memory({}) == {}


class NegativeOffset:
    def storage_offset(self):
        return -1


@pytest.mark.parametrize(
    "parameters, error, message",
    [({"w": NegativeOffset()}, OverflowError, "can't convert negative int to unsigned"),
     ({"a": torch.zeros(1), 3: torch.zeros(1)}, TypeError, "'int' object cannot be converted to 'PyString'"),
     ([], TypeError, "'list' object cannot be converted to 'PyDict'")],
)
def test_unreadable_parameters_fail_the_call_before_printing(capfd, parameters, error, message):
    # The bad node would fail too: parameters are read first.
    with pytest.raises(error, match=re.escape(message)):
        print_torch_gm(GraphModule([Node("n", op="Placeholder")], parameters=parameters))
    assert capfd.readouterr().out == ""


X = Node("x", op="placeholder", target="x")
Y = Node("y", op="placeholder", target="y")
SYM_NODE = Node("sym", meta={"val": SymInt(sympy.Symbol("s0"))})


@pytest.mark.parametrize(
    "value, text",
    [((), "NodeTuple([])"),
     ((None, None), "NoneTuple(2)"),
     ((X, None), 'OptionalNodeTuple([Some("x"), None])'),
     ([], "EmptyList"),
     ([None], "NoneList(1)"),
     ([X, None], 'OptionalNodeList([Some("x"), None])'),
     ([X, Y], 'NodeList(["x", "y"])'),
     ([SYM_NODE, 4], 'VecSymExpr([Var("s0"), Const(4)])'),
     ([SYM_NODE, SYM_NODE], 'VecSymExpr([Var("s0"), Var("s0")])'),
     ([True, False], "VecBool([true, false])"),
     ([numpy.True_, numpy.False_], "VecBool([true, false])"),
     ([True, 2], "VecInt([1, 2])"),
     ([1, 2], "VecInt([1, 2])"),
     ([1, 2.5], "VecFloat([1.0, 2.5])"),
     ([0.5, 1e-5], "VecFloat([0.5, 1e-5])"),
     ([SymInt(sympy.Symbol("s1")), 2], 'VecSymExpr([Var("s1"), Const(2)])'),
     (True, "Bool(true)"),
     (3, "Int(3)"),
     (1.5, "Float(1.5)"),
     (SYM_NODE, 'SymExpr(Var("s0"))'),
     (X, 'Node("x")'),
     (Node('a"b'), r'Node("a\"b")'),
     (torch.float16, "Dtype(Float16)"),
     (torch.float, "Dtype(Float32)"),
     (torch.strided, "Layout(Strided)"),
     (torch.device("cuda", 1), "Device(Cuda(Some(1)))"),
     (torch.device("cpu"), "Device(Cpu(None))"),
     (torch.channels_last, "MemoryFormat(ChannelsLast)"),
     (None, "None"),
     ("mean", "Value(Py(..))"),
     (slice(1, 2), "Value(Py(..))"),
     (torch.zeros(2), "Value(Py(..))"),
     (torch.device("meta"), "Value(Py(..))")],
)
def test_argument_classification(value, text):
    assert re.sub(ADDRESS, "Py(..)", ts._fx_argument(value)) == text


class LenRaises(list):
    def __len__(self):
        raise ValueError("no length")


@pytest.mark.parametrize(
    "value, error, message",
    [((1, 2), TypeError, "PyTuple, but none of NodeTuple, OptionalNodeTuple, NoneTuple, (1, 2)"),
     (["a"], TypeError, "PyList, but none of EmptyList, NodeList, OptionalNodeList, NoneList, VecBool, VecInt, "
                        "VecFloat, VecSymExpr: ['a']"),
     (2**70, OverflowError, ""),
     (LenRaises([1]), ValueError, "no length")],
)
def test_argument_classification_errors(value, error, message):
    with pytest.raises(error) as raised:
        ts._fx_argument(value)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize(
    "value, result",
    [(torch.device("cuda", 1), "Cuda(Some(1))"),
     (torch.device("cpu"), "Cpu(None)"),
     (torch.device("meta"), "Unknown device type, device(type='meta')"),
     (3, "Not a torch.device type, 3")],
)
def test_device_reading(value, result):
    try:
        assert ts._fx_device(value) == result
    except TypeError as error:
        assert str(error) == result


s0, s1, s10, s2 = sympy.symbols("s0 s1 s10 s2", integer=True)


@pytest.mark.parametrize(
    "value, text",
    [(7, "Const(7)"),
     (-3, "Const(-3)"),
     (SymInt(s0 + 1), 'BinOp { op: Add, args: (Const(1), Var("s0")) }'),
     (2 * s0, 'BinOp { op: Mul, args: (Const(2), Var("s0")) }'),
     (s0**2, 'BinOp { op: Mul, args: (Var("s0"), Var("s0")) }'),
     (s0**3, 'BinOp { op: Mul, args: (Var("s0"), BinOp { op: Mul, args: (Var("s0"), Var("s0")) }) }'),
     (sympy.Pow(s0, 0, evaluate=False), "Const(1)"),
     (sympy.Pow(s0, 1, evaluate=False), 'Var("s0")'),
     ((s0 + 1)**3, "BinOp { op: Mul, args: (BinOp { op: Add, args: (Const(1), Var(\"s0\")) }, BinOp { op: Mul, "
                   "args: (BinOp { op: Add, args: (Const(1), Var(\"s0\")) }, BinOp { op: Add, args: (Const(1), "
                   "Var(\"s0\")) }) }) }"),
     # Sympy flattens sums: every term stays, folded from the left.
     (s0 + s1 + 1, 'BinOp { op: Add, args: (BinOp { op: Add, args: (Const(1), Var("s0")) }, Var("s1")) }'),
     (s0 * s1 * s2 * 3, 'BinOp { op: Mul, args: (BinOp { op: Mul, args: (BinOp { op: Mul, args: (Const(3), '
                        'Var("s0")) }, Var("s1")) }, Var("s2")) }'),
     (sympy.S.One, "Const(1)"),
     (sympy.Integer(12), "Const(12)")],
)
def test_sym_expr_from_sympy(value, text):
    assert ts._fx_sym_expr(value) == text
    assert ts._fx_argument(value) == f"SymExpr({text})" or isinstance(value, int)


def test_the_largest_power_read_nests_every_factor():
    expected = 'Var("s0")'
    for _ in range(4095):
        expected = f'BinOp {{ op: Mul, args: (Var("s0"), {expected}) }}'
    assert ts._fx_sym_expr(s0**4096) == expected


def nested_size(depth):
    """s0 in `depth` sums and products, each around the one before."""
    expr = s0
    for i in range(depth):
        expr = (sympy.Mul if i % 2 else sympy.Add)(expr, s1, evaluate=False)
    return expr


def long_sum(terms):
    return sympy.Add(*sympy.symbols(f"s0:{terms}", integer=True), evaluate=False)


def test_a_long_sum_is_read_and_printed(capfd):
    for terms in (100, 60_000):
        text = ts._fx_sym_expr(long_sum(terms))
        assert text.startswith("BinOp { op: Add, args: (BinOp { op: Add, ")
        assert text.endswith(f'Var("s{terms - 1}")) }}')
    line = node_text(capfd, Node("n", args=(SymInt(long_sum(60_000)),)))
    assert line.startswith('gm: ') and 'Var("s59999")' in line


def test_deep_symbolic_sizes_raise_and_shallow_ones_read(capfd):
    assert ts._fx_sym_expr(nested_size(100)).startswith("BinOp { op: ")
    assert ts._fx_sym_expr(nested_size(1000)).startswith("BinOp { op: ")
    for depth in (1001, 50_000):
        for value in (nested_size(depth), SymInt(nested_size(depth))):
            with pytest.raises(RecursionError, match="^symbolic size nested deeper than 1000 levels$"):
                ts._fx_sym_expr(value)
    # As an argument it is not a symbolic size; the graph is still printed.
    assert node_text(capfd, Node("n", args=(SymInt(nested_size(50_000)),))).startswith("gm: ")


@pytest.mark.parametrize(
    "value, error, message",
    [(sympy.S.Zero, TypeError, "Unsupported Sympy operator, 0"),
     (s0 - 1, TypeError, "Unsupported Sympy operator, -1"),
     (True, TypeError, "Unsupported Sympy operator, True"),
     (sympy.Integer(2**70), OverflowError, ""),
     (1 / s0, OverflowError, ""),
     (s0**4097, TypeError, "Unsupported Sympy operator, s0**4097"),
     (Node("n", meta={}), TypeError, "Node that is computing symint should have val in meta"),
     (Node("n", meta={"val": torch.zeros(1)}), TypeError, "it should be SymInt for Node to be extracted into SymExpr"),
     (Node("n", meta=None), TypeError, "'NoneType' object cannot be converted to 'PyDict'")],
)
def test_sym_expr_errors(value, error, message):
    with pytest.raises(error) as raised:
        ts._fx_sym_expr(value)
    assert str(raised.value).startswith(message)


def tensor_metadata(**fields):
    from torch.fx.passes.shape_prop import TensorMetadata
    values = dict(shape=torch.Size([2, 3]), dtype=torch.float32, requires_grad=False, stride=(3, 1),
                  memory_format=torch.contiguous_format, is_quantized=False, qparams={})
    values.update(fields)
    return TensorMetadata(**values)


class WithoutDtype:
    shape, requires_grad, stride, memory_format, is_quantized, qparams = [1], False, [1], None, False, {}


def test_tensor_descriptions():
    one = ("TensorMeta { shape: [Const(2), Const(3)], dtype: Float32, requires_grad: false, stride: [Const(3), "
           "Const(1)], memory_format: Some(ContiguousFormat), is_quantized: false, qparams: {} }")
    assert ts._fx_tensor_metas(tensor_metadata()) == f"[Some({one})]"
    assert ts._fx_tensor_metas([tensor_metadata(), WithoutDtype()]) == f"[Some({one}), None]"
    assert ts._fx_tensor_metas(()) == "[]"
    assert "memory_format: None" in ts._fx_tensor_meta(tensor_metadata(memory_format=None))
    with pytest.raises(TypeError, match="^Unknown format of tensor meta: dict$"):
        ts._fx_tensor_metas({})
    with pytest.raises(TypeError, match=r"^failed to extract field TensorMeta\.dtype$") as raised:
        ts._fx_tensor_meta(tensor_metadata(dtype=torch.qint8))
    assert str(raised.value.__cause__) == "Unknown type of tensor, torch.qint8"
    with pytest.raises(TypeError, match=r"^failed to extract field TensorMeta\.shape$"):
        ts._fx_tensor_meta(tensor_metadata(shape="23"))
    with pytest.raises(AttributeError):
        ts._fx_tensor_meta(WithoutDtype())


class StrSubclass(str):
    pass


class Stack:
    pass


@pytest.mark.parametrize(
    "node, fields",
    [(Node("m", op="call_module", target="sub"), 'name: "m", op: CallModule, target: Str("sub"), args: []'),
     (Node("m", op="call_method", target="add", args=[X, 1]), 'op: CallMethod, target: Str("add"), '
                                                              'args: [Node("x"), Int(1)]'),
     (Node("g", target=__import__("operator").getitem), 'target: BuiltinFn("getitem", Py(..))'),
     (Node("a", target=torch.ops.aten.add.Tensor), 'target: TorchOp("aten::add.Tensor", Py(..))'),
     (Node("f", target=lambda: None), "target: Callable(Py(..))"),
     (Node("k", kwargs={"alpha": 2.0}), 'kwargs: {"alpha": Float(2.0)}'),
     (Node("s", stack_trace="File x"), "stack_trace: Some(Py(..)), meta: {}, tensor_meta: None"),
     (Node("v", meta={"tensor_meta": None}), 'meta: {"tensor_meta": Py(..)}, tensor_meta: None'),
     (Node("w", meta={"tensor_meta": [tensor_metadata(), 1]}), "tensor_meta: Some([Some(TensorMeta {")],
)
def test_node_reading(capfd, node, fields):
    text = node_text(capfd, node)
    assert fields in text, text


@pytest.mark.parametrize(
    "node, error, message",
    [(Node("p", op="Placeholder"), TypeError, "unsupported op type, Placeholder"),
     (Node("t", target=StrSubclass("x")), TypeError, "Unsupported class of target, and not callable, cls: StrSubclass"),
     (Node("m", meta=None), TypeError, "'NoneType' object cannot be converted to 'PyDict'"),
     (Node("m", meta={1: 2}), TypeError, "'int' object cannot be converted to 'PyString'"),
     (Node("a", args="x"), TypeError, "'str' object is a text, which cannot be read as a list"),
     (Node("a", args=3), TypeError, "'int' object cannot be converted to 'Sequence'"),
     (Node("a", kwargs=[]), TypeError, "'list' object cannot be converted to 'PyDict'"),
     (Node("a", args=((1, 2),)), TypeError, "PyTuple, but none of"),
     (Node(3), TypeError, "'int' object cannot be converted to 'PyString'")],
)
def test_node_reading_errors(capfd, node, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}"):
        print_torch_gm(GraphModule([node]))
    assert capfd.readouterr().out == ""


BRIDGE = Path(os.environ.get("VL_BUILD_DIR", PYTHON_DIR.parent / "build" / "release")) / "platform" / "compiler-bridge" / "bin"


def test_unreadable_tensor_descriptions_are_logged(tmp_path):
    # A runtime installs the text log on standard output; the descriptions of the nodes stay absent.
    script = tmp_path / "log.py"
    script.write_text(textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        import torch, torch.fx
        import velmora.native_runtime as nr
        from test_torch_gm_rs import GraphModule, Node, WithoutDtype, tensor_metadata
        import torch_gm_rs
        nr._test_support._use_host_models()
        runtime = nr.sync.Runtime()
        torch_gm_rs.test.print_torch_gm(torch.fx.symbolic_trace(torch.nn.ReLU()))
        print("traced")
        torch_gm_rs.test.print_torch_gm(GraphModule([Node("a", meta={"tensor_meta": None}),
                                                     Node("b", meta={"tensor_meta": [tensor_metadata(), WithoutDtype()]})]))
        runtime.close()
    """))
    environment = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), PATH=f"{BRIDGE}:{os.environ.get('PATH', '')}",
                       VELMORA_LOG_LEVEL="debug", NO_COLOR="1")
    result = subprocess.run([sys.executable, str(script), str(Path(__file__).parent)], env=environment,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    events = [line for line in result.stdout.splitlines() if "torch_gm_rs::fx::gm" in line]
    assert result.stdout.index("traced") < result.stdout.index(events[0])
    assert len(events) == 2, result.stdout
    assert re.search(r"DEBUG torch_gm_rs::fx::gm: Failed to extract tensor_meta, probably it is gm before "
                     r"'shape_prop' called\., PyErr \{ type: <class 'TypeError'>, value: TypeError\('Unknown format "
                     r"of tensor meta: NoneType'\)", events[0]), events[0]
    assert re.search(r"WARN torch_gm_rs::fx::gm: Failed to extract TensorMeta with error PyErr \{ type: "
                     r"<class 'AttributeError'>", events[1]), events[1]
    printed_line = result.stdout.splitlines()[-1]
    assert 'tensor_meta: None, users: [] }, "b"' in printed_line and "None]), users: []" in printed_line


def test_graph_reading(capfd):
    assert re.fullmatch(r"gm: Graph \{ origin: Py\(0x[0-9a-f]+\), named_nodes: \{\} \}\n", printed(capfd, GraphModule([])))
    # A repeated name keeps the first position with the later content.
    first, second = Node("x", op="placeholder"), Node("x", op="get_attr")
    text = printed(capfd, GraphModule([first, Y, second]))
    assert text.index('"x": Node') < text.index('"y": Node') and "Placeholder" in text and "GetAttr" in text
    assert text.count('"x": Node') == 1 and text.index("GetAttr") < text.index('"y": Node')
    # Users come from the node's users dictionary, in its order.
    user = Node("u")
    X.users = {user: None, Y: None}
    try:
        assert 'users: ["u", "y"]' in node_text(capfd, X)
    finally:
        X.users = {}
    assert "meta: {}, tensor_meta: None" in node_text(capfd, Node("without_meta_attribute"))


@pytest.mark.parametrize("call", [lambda: print_torch_gm(), lambda: print_torch_gm(1, 2),
                                  lambda: print_torch_gm(graph=1), lambda: print_torch_gm(1, gm=1)])
def test_print_torch_gm_arguments(capfd, call):
    with pytest.raises(TypeError):
        call()
    assert capfd.readouterr().out == ""


def test_print_torch_gm_of_a_non_module_fails_in_the_reader(capfd):
    with pytest.raises(AttributeError, match="_parameters"):
        print_torch_gm(3)
    assert capfd.readouterr().out == ""


def test_a_failed_write_to_fd_1_raises_the_panic_exception():
    result = run_child("""
        import os, torch, torch.fx, torch_gm_rs
        gm = torch.fx.symbolic_trace(torch.nn.ReLU())
        os.close(1)
        try:
            torch_gm_rs.test.print_torch_gm(gm)
        except BaseException as error:
            os.write(2, f"{type(error).__name__} {isinstance(error, Exception)}: {error}".encode())
    """)
    assert result.stderr == "FatalError False: failed printing to stdout: Bad file descriptor"


def test_dictionary_changed_while_read_raises_the_panic_exception():
    parameters = {}

    class Growing:
        def storage_offset(self):
            parameters["more"] = torch.zeros(1)
            return 0

        def element_size(self):
            return 4

        def untyped_storage(self):
            return torch.zeros(1).untyped_storage()

    parameters["w"] = Growing()
    with pytest.raises(BaseException, match="dictionary changed size during iteration") as raised:
        print_torch_gm(GraphModule([], parameters=parameters))
    assert not isinstance(raised.value, Exception)


def test_custom_fn_calls_its_native_callable():
    with pytest.raises(TypeError, match="^No constructor defined for CustomFn$"):
        CustomFn()
    fn = ts._echo_custom_fn("custom_fn")
    assert type(fn) is CustomFn and type(fn).__module__ == "builtins"
    assert fn.__name__ == "custom_fn" and fn.__name__ is not fn.__name__
    with pytest.raises(AttributeError):
        fn.__name__ = "other"
    assert fn() == ((), None)
    assert fn(1, x=2) == ((1,), {"x": 2})
    assert fn(**{}) == ((), {})
    # A panic raises the panic exception (no Exception); an error passes unchanged; both leave
    # the object usable.
    with pytest.raises(BaseException, match="^boom$") as raised:
        fn("panic", "boom")
    assert not isinstance(raised.value, Exception)
    with pytest.raises(ValueError, match="^bad$"):
        fn("raise", "bad")
    assert fn(3) == ((3,), None)
    with pytest.raises(TypeError):
        type("Sub", (CustomFn,), {})


def run_child(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)),
                          capture_output=True, text=True, timeout=120)


def test_a_second_interpreter_cannot_import_the_module():
    result = run_child("""
        import _xxsubinterpreters as interpreters
        import torch_gm_rs
        import velmora.native_runtime as nr
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, f'''
        import importlib.machinery, importlib.util
        loader = importlib.machinery.ExtensionFileLoader("torch_gm_rs", {nr.__file__!r})
        spec = importlib.util.spec_from_file_location("torch_gm_rs", {nr.__file__!r}, loader=loader)
        importlib.util.module_from_spec(spec)
        ''')
        except interpreters.RunFailedError as error:
            print(error)
        import importlib
        print(importlib.reload(torch_gm_rs).test is torch_gm_rs.test)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "<class 'ImportError'>: torch_gm_rs cannot be imported in more than one interpreter of a process", "True"]


FAKE_TORCH = """
    import sys, types
    torch = types.ModuleType("torch")
    for name in ["Tensor", "tensor", "empty", "zeros", "randn", "from_numpy", "bool", "uint8", "int8", "int32",
                 "int64", "bfloat16", "float16", "float32", "float64", "device", "compile"]:
        setattr(torch, name, object())
    torch.__version__ = sys.argv[1]
    sys.modules["torch"] = torch
    import velmora.native_runtime as nr
    try:
        print(nr._test_support._torch_version_at_least_2_2())
    except ValueError as error:
        print(error)
"""


@pytest.mark.parametrize(
    "version, answer",
    [("1.13.1", "False"), ("2.0.0", "False"), ("2.1.2+cpu", "False"), ("2.2.0", "True"), ("2.10.0", "True"),
     ("3.0", "True"), ("abc", "Bad torch version abc")],
)
def test_torch_version_gate(version, answer):
    # The version is read once per process: one fresh interpreter per version.
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(FAKE_TORCH), version],
                            env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == answer
