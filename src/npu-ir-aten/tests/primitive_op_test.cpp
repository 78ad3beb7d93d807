/*
 * Tests PrimitiveOperator through its JSON reader, its printed forms and its debug renderings. The
 * audit checks what holds for the whole set of kinds, namely that a printed form starts with the
 * kind's name and the totals match; the forms with fields follow individual templates and are
 * therefore compared against literal texts. Reading successes and failures go through the shared
 * case helpers.
 */
#include "npu-ir-aten/primitive_op.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/debug.h"
#include "read_cases.h"
#include "table_audit.h"

namespace npu_ir_aten {
namespace {

using namespace testing;
using npu_ir_common::PadCustom;
using npu_ir_common::PadMin;
using npu_ir_common::PadZero;
using npu_ir_common::SparseRatio;
using npu_ir_common::SymExpr;
using npu_ir_common::SymExprOp;
using npu_ir_common::sparse_axis::Sparsity;

// The product of a variable and a constant in the order stored (SymExpr::binary orders them).
SymExpr stored_product(std::string name, int64_t factor) {
  // Builds the node directly because a reordered product would neither equal the one read from
  // JSON nor print as "(n * 2)".
  return npu_ir_common::BinOpExpr(
      npu_ir_common::BinOp{SymExprOp::Mul, {SymExpr::var(std::move(name)), SymExpr::constant(factor)}});
}

TEST(PrimitiveOperator, TableAudit) {
  std::size_t units = 0;
  audit_kinds<PrimitiveOperator>([&](const KindSample& kind, const std::string& printed) {
    // Every printed form begins with the kind's name; the forms of the kinds with fields are
    // compared one by one below.
    EXPECT_TRUE(printed.starts_with(kind.name)) << printed;
    // Without fields there is nothing to add, so the prefix check tightens to equality.
    if (kind.fields.empty()) {
      EXPECT_EQ(printed, kind.name);
    }
    units += kind.fields.empty() ? 1 : 0;
  });
  // The totals are fixed by hand and must follow the table: 42 kinds less 27 without fields leaves
  // the 15 covered by the next test.
  EXPECT_EQ(kPrimitiveOperatorKindCount, 42U);
  EXPECT_EQ(units, 27U);
}

// Reshape and SymReshape print just their names although they hold sizes, as their templates have
// no placeholder. A symbolic size prints as a formula when it is the field itself, as in SymTile,
// but by its rendering inside an optional, so SymSlice shows Some(Const(3)).
TEST(PrimitiveOperator, PrintedFormsOfTheKindsWithFields) {
  const Sparsity sparsity{-1, 1, 0, 4, SparseRatio{0.5F, 0.0F, true}};
  const SymExpr n_times_2 = stored_product("n", 2);
  const struct {
    PrimitiveOperator op;
    std::string_view printed;
  } cases[] = {
      {primitive::Concat{3}, "Concat\n axis: 3"},
      {primitive::Gather{2, std::nullopt}, "Gather\n axis: 2, sparsity : None"},
      {primitive::Gather{2, sparsity},
       "Gather\n axis: 2, sparsity : Some(Sparsity { dummy_index: -1, sparse_axis: 1, batch_axis: 0, "
       "total_batches: 4, sparse_ratio: SparseRatio { mean: 0.5, sigma: 0.0, sorted: true } })"},
      {primitive::GatherElements{1}, "GatherElements\n axis: 1"},
      {primitive::Pad{1, 2, 3, PadZero{}}, "Pad(Zero)\n axis: 1 (left:(2) + right(3))"},
      {primitive::Pad{0, 0, 1, PadMin{}}, "Pad(Min)\n axis: 0 (left:(0) + right(1))"},
      {primitive::Pad{0, 0, 1, PadCustom{0xFF80}}, "Pad(Custom(0xff80))\n axis: 0 (left:(0) + right(1))"},
      {primitive::Permute{{0, 2, 1}}, "Permute\n[0, 2, 1]"},
      {primitive::Scatter{0}, "Scatter\n axis: 0"},
      {primitive::Reduce{{1, 2}, ReduceOpKind::Max}, "Reduce with Max\n[1, 2]"},
      {primitive::Reshape{{2, -1}}, "Reshape"},
      {primitive::Slice{0, std::nullopt, 5}, "Slice\n axis: 0, start: None, end: Some(5)"},
      {primitive::Slide{2, 3}, "Slide\n axis: 2, window: 3"},
      {primitive::Stride{1, -2}, "Stride\n axis: 1, step: -2"},
      {primitive::Tile{1, 4}, "Tile\n axis: 1, size: 4"},
      {primitive::SymReshape{{SymExpr::var("n")}}, "SymReshape"},
      {primitive::SymTile{0, n_times_2}, "SymTile\n axis: 0, size: (n * 2)"},
      {primitive::SymSlice{1, SymExpr::constant(3), std::nullopt},
       "SymSlice\n axis: 1, start: Some(Const(3)), end: None"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.op), c.printed);
}

// Renderings list fields in declaration order, which can differ from the template: Pad's value
// comes last here but first in the printed form, and Reduce's axes come before op_kind.
TEST(PrimitiveOperator, Renderings) {
  EXPECT_EQ(fmt::format("{:?}", PrimitiveOperator(primitive::Tile{1, 4})), "Tile { axis: 1, size: 4 }");
  EXPECT_EQ(fmt::format("{:?}", PrimitiveOperator(primitive::Reduce{{1, 2}, ReduceOpKind::Max})),
            "Reduce { axes: [1, 2], op_kind: Max }");
  EXPECT_EQ(fmt::format("{:?}", PrimitiveOperator(primitive::Pad{1, 2, 3, PadCustom{255}})),
            "Pad { axis: 1, left: 2, right: 3, value: Custom(0xff) }");
  EXPECT_EQ(fmt::format("{:?}", PrimitiveOperator(primitive::Noop{})), "Noop");
  EXPECT_EQ(fmt::format("{}", ReduceOpKind::Min), "Min");
}

// Add wins over Sub because it stands earlier in the table, though the text names Sub first. The
// kind inside Reduce may be a bare name or an object with null content. A "sorted" key left out of
// the sparse ratio reads as false, and the symbolic product keeps its arguments in stored order.
TEST(PrimitiveOperator, Reads) {
  expect_reads<PrimitiveOperator>({
      {R"("Noop")", primitive::Noop{}},
      {R"({"Noop": null})", primitive::Noop{}},
      {R"({"Sub": null, "Add": null})", primitive::Add{}},
      {R"({"Slice": {"axis": 0, "start": null, "end": 5}})", primitive::Slice{0, std::nullopt, 5}},
      {R"({"Stride": {"axis": 1, "step": -2}})", primitive::Stride{1, -2}},
      {R"({"Reduce": {"axes": [1, 2], "op_kind": "Max"}})", primitive::Reduce{{1, 2}, ReduceOpKind::Max}},
      {R"({"Reduce": {"axes": [], "op_kind": {"Min": null}}})", primitive::Reduce{{}, ReduceOpKind::Min}},
      {R"({"Pad": {"axis": 1, "left": 2, "right": 3, "value": {"Custom": 7}}})", primitive::Pad{1, 2, 3, PadCustom{7}}},
      {R"({"Gather": {"axis": 2, "sparsity": {"dummy_index": -1, "sparse_axis": 1, "batch_axis": 0,
                      "total_batches": 4, "sparse_ratio": {"mean": 0.5, "sigma": 0}}}})",
       primitive::Gather{2, Sparsity{-1, 1, 0, 4, SparseRatio{0.5F, 0.0F, false}}}},
      {R"({"SymTile": {"axis": 0, "size": {"BinOp": {"inner": {"op": "Mul", "args": [{"Var": "n"}, {"Const": 2}]}}}}})",
       primitive::SymTile{0, stored_product("n", 2)}},
  });
}

// Index fields are unsigned, so -1 is OutOfRange, and 1.0 is NoConversion although it is a whole
// number. An optional field still needs its key: Slice without "start" fails, whereas null there
// is accepted. Tile reports the bad axis and the missing size together. The dummy_index case uses
// 2147483648, one more than the largest signed 32-bit value, and its error sits one level down,
// under "sparsity".
TEST(PrimitiveOperator, ReadFailures) {
  expect_read_errors<PrimitiveOperator>({
      {R"("Tile")", re::MissingVariantContent{}},
      {R"("Mean")", re::UnknownVariant{}},
      {R"("Isnan")", re::UnknownVariant{}},  // an ATen-style kind
      {"3", wrong_kind("enum variant")},
      {R"({"Tile": {"axis": -1}})", fields({{"axis", re::OutOfRange{}}, {"size", re::MissingMember{}}})},
      {R"({"Slice": {"axis": 0, "end": 5}})", fields({{"start", re::MissingMember{}}})},
      {R"({"Slide": {"axis": 0, "window": -2}})", fields({{"window", re::OutOfRange{}}})},
      {R"({"Permute": {"permutation": [0, 1.0]}})", fields({{"permutation", re::NoConversion{}}})},
      {R"({"Permute": {"permutation": 3}})", fields({{"permutation", wrong_kind("array")}})},
      {R"({"Reduce": {"axes": [0], "op_kind": "Mean"}})", fields({{"op_kind", re::UnknownVariant{}}})},
      {R"({"Pad": {"axis": 0, "left": 0, "right": 0, "value": "Custom"}})",
       fields({{"value", re::MissingVariantContent{}}})},
      {R"({"Gather": {"axis": 0, "sparsity": {"dummy_index": 2147483648, "sparse_axis": 0, "batch_axis": 0,
                      "total_batches": 1, "sparse_ratio": {"mean": 0, "sigma": 0}}}})",
       fields({{"sparsity", fields({{"dummy_index", re::OutOfRange{}}})}})},
  });
}

}  // namespace
}  // namespace npu_ir_aten
