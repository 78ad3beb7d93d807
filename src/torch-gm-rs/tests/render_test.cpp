/*
 * Pins the exact debug text of arguments, nodes and graphs, so a change in field order, spacing or
 * number format fails here. The records are built by hand with null Python references, which print
 * as "Py(0x0)" and keep the expected texts the same from run to run. The last test also covers how
 * a graph's node table treats a name inserted twice.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "torch-gm-rs/fx/render.h"

namespace torch_gm_rs::fx {
namespace {

using Names = std::vector<std::optional<std::string>>;

// Each row pairs a kind with the payload type it carries. The floats cover the switch of notation:
// 2.0 keeps its decimal point, while 1e-5 and 1e16 appear with exponents.
TEST(FxRenderTest, ArgumentsShowTheirKindAndPayload) {
  const struct {
    Argument argument;
    const char* text;
  } cases[] = {
      {{ArgumentKind::Node, std::string("a\"b")}, R"(Node("a\"b"))"},
      {{ArgumentKind::NodeTuple, std::vector<std::string>{}}, "NodeTuple([])"},
      {{ArgumentKind::OptionalNodeList, Names{"x", std::nullopt}}, R"(OptionalNodeList([Some("x"), None]))"},
      {{ArgumentKind::NoneList, uint64_t{3}}, "NoneList(3)"},
      {{ArgumentKind::Bool, true}, "Bool(true)"},
      {{ArgumentKind::Int, int64_t{-7}}, "Int(-7)"},
      {{ArgumentKind::Float, 2.0}, "Float(2.0)"},
      {{ArgumentKind::VecFloat, std::vector<double>{0.5, 1e-5, 1e16}}, "VecFloat([0.5, 1e-5, 1e16])"},
      {{ArgumentKind::VecBool, std::vector<bool>{true, false}}, "VecBool([true, false])"},
      {{ArgumentKind::VecInt, std::vector<int64_t>{1, 2}}, "VecInt([1, 2])"},
      {{ArgumentKind::SymExpr, SymExpr::var("s0")}, R"(SymExpr(Var("s0")))"},
      {{ArgumentKind::Dtype, Dtype::Bfloat16}, "Dtype(Bfloat16)"},
      {{ArgumentKind::Layout, Layout::SparseCoo}, "Layout(SparseCoo)"},
      {{ArgumentKind::Device, Device{Device::Type::Cuda, 0}}, "Device(Cuda(Some(0)))"},
      {{ArgumentKind::Device, Device{Device::Type::Cpu, std::nullopt}}, "Device(Cpu(None))"},
      {{ArgumentKind::MemoryFormat, MemoryFormat::ChannelsLast3d}, "MemoryFormat(ChannelsLast3d)"},
      {{ArgumentKind::Value, PyRef()}, "Value(Py(0x0))"},
      {{ArgumentKind::EmptyList, std::monostate{}}, "EmptyList"},
      {{ArgumentKind::None, std::monostate{}}, "None"},
  };
  for (const auto& [argument, text] : cases) EXPECT_EQ(debug_text(argument), text);
}

// Fields the test leaves alone, such as dtype Float32 and requires_grad false, pin the defaults of
// the records. The custom function shows its name and nothing of its callable.
TEST(FxRenderTest, NodeShowsEveryFieldInOrder) {
  Node node;
  node.name = "add";
  node.op = OpType::CallFunction;
  node.target = CustomFn("custom_fn", std::make_shared<const NativeCallable>());
  node.args.emplace_back(ArgumentKind::Node, std::string("x"));
  node.kwargs.insert_or_assign("alpha", Argument(ArgumentKind::Float, 0.5));
  // An empty reference still fills the optional, so the text is "Some(Py(0x0))" and not "None".
  node.stack_trace = PyRef();
  TensorMeta meta;
  meta.shape = {SymExpr::constant(2), SymExpr::var("s0")};
  meta.stride = {SymExpr::var("s0"), SymExpr::constant(1)};
  meta.memory_format = MemoryFormat::ContiguousFormat;
  // There are two levels of absence: the list as a whole is present, while its second entry is
  // not, which gives "Some([Some(...), None])".
  node.tensor_meta.emplace();
  node.tensor_meta->emplace_back(std::move(meta));
  node.tensor_meta->emplace_back(std::nullopt);
  node.users = {"output"};
  EXPECT_EQ(debug_text(node),
            "Node { origin: Py(0x0), name: \"add\", op: CallFunction, target: CustomFn(CustomFn(custom_fn)), "
            "args: [Node(\"x\")], kwargs: {\"alpha\": Float(0.5)}, stack_trace: Some(Py(0x0)), meta: {}, "
            "tensor_meta: Some([Some(TensorMeta { shape: [Const(2), Var(\"s0\")], dtype: Float32, "
            "requires_grad: false, stride: [Var(\"s0\"), Const(1)], memory_format: Some(ContiguousFormat), "
            "is_quantized: false, qparams: {} }), None]), users: [\"output\"] }");
}

// Inserts x, out and x again. The second x replaces the first record, so Placeholder gives way to
// GetAttr, but it keeps the place ahead of out.
TEST(FxRenderTest, GraphKeepsFirstPositionOfARepeatedName) {
  GraphModule module;
  EXPECT_EQ(display_text(module), "Graph { origin: Py(0x0), named_nodes: {} }");
  for (const auto& [name, op] :
       {std::pair{"x", OpType::Placeholder}, std::pair{"out", OpType::Output}, std::pair{"x", OpType::GetAttr}}) {
    Node node;
    node.name = name;
    node.op = op;
    node.target = StrTarget{name};
    module.graph.named_nodes.insert(std::move(node));
  }
  const std::string text = display_text(module);
  EXPECT_NE(text.find("named_nodes: {\"x\": Node { origin: Py(0x0), name: \"x\", op: GetAttr, target: Str(\"x\")"),
            std::string::npos)
      << text;
  // A missing "GetAttr" would be found at npos, the largest position, and fail this check too.
  EXPECT_LT(text.find("GetAttr"), text.find("Output"));
  EXPECT_EQ(text.find("Placeholder"), std::string::npos);
}

}  // namespace
}  // namespace torch_gm_rs::fx
