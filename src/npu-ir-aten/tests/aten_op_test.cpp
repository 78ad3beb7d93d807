/*
 * Tests AtenOp through its JSON reader, its printed and debug forms, and its list of tensor
 * operands. An audit walks the operator kinds and checks the general layout of the printed form,
 * while tables of hand-written cases pin exact values, error shapes and texts. The reading cases
 * go through shared helpers that take pairs of JSON text and expected outcome; the other tables
 * loop over local structs.
 */
#include "npu-ir-aten/aten_op.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/debug.h"
#include "read_cases.h"
#include "table_audit.h"

namespace npu_ir_aten {
namespace {

using namespace testing;
using npu_ir_common::SymExpr;
using npu_ir_common::TensorIndex;

// Rebuilds the expected printed form of a sample from its name and field renderings, then compares
// it with the real one. A Clamp whose min is Int(0) and whose max is absent should give "Clamp",
// then " - min: Some(Int(0))" and " - max: None" on lines of their own.
TEST(AtenOp, TableAudit) {
  std::size_t units = 0;
  audit_kinds<AtenOp>([&](const KindSample& kind, const std::string& printed) {
    std::string expected = kind.name;
    for (const auto& [field, value] : kind.fields) expected += "\n - " + field + ": " + value.rendering;
    EXPECT_EQ(printed, expected);
    // Counts the kinds without fields, whose printed form is the bare name.
    units += kind.fields.empty() ? 1 : 0;
  });
  // Both totals are fixed by hand, so adding or removing a kind means updating them. With 202
  // kinds and 64 of them without fields, 138 carry at least one field.
  EXPECT_EQ(kAtenOpKindCount, 202U);
  EXPECT_EQ(units, 64U);
}

// A kind without fields reads from its bare name or from an object key, whatever content stands
// under the key. With several known keys the order of kinds decides, not the order in the text,
// and unknown keys are passed over. Extra fields are ignored, a null gives an empty optional, and
// an integer such as 1 is accepted for a floating-point field. In a list of optionals, null
// elements keep their places: [null, 3] reads as two entries.
TEST(AtenOp, ReadsTheFirstKindNamedAndTheFieldsByTheirKinds) {
  expect_reads<AtenOp>({
      {R"("Relu")", aten::Relu{}},
      {R"({"Relu": null})", aten::Relu{}},
      {R"({"Relu": 5})", aten::Relu{}},
      {R"({"Relu": {"dim": 1}})", aten::Relu{}},
      {R"({"Relu": null, "Abs": null})", aten::Abs{}},  // Abs comes first in kind order
      {R"({"Unknown": 1, "Relu": null})", aten::Relu{}},
      {R"({"Add_Tensor": {"alpha": {"Int": {"value": 1}}}})", aten::Add_Tensor{ScalarInt{1}}},
      {R"({"Copy_": {"non_blocking": true}})", aten::Copy_{true}},
      {R"({"Argmax": {"dim": null, "keepdim": true}})", aten::Argmax{std::nullopt, true}},
      {R"({"Argmax": {"dim": -1, "keepdim": false, "extra": 1}})", aten::Argmax{-1, false}},
      {R"({"SelectInt": {"dim": -9223372036854775808, "index": 9223372036854775807}})",
       aten::SelectInt{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}},
      {R"({"NativeDropout": {"p": 1, "train": true}})", aten::NativeDropout{1.0, true}},
      {R"({"Cat": {"tensors": [], "dim": 0}})", aten::Cat{{}, 0}},
      {R"({"IndexTensor": {"indices": null}})", aten::IndexTensor{}},
      {R"({"IndexTensor": {"indices": [null, 3]}})",
       aten::IndexTensor{std::vector<std::optional<TensorIndex>>{std::nullopt, TensorIndex{3}}}},
      {R"({"Gelu": {"approximate": "anything"}})", aten::Gelu{"anything"}},
      {R"({"Cumsum": {"dim": 1, "dtype": null}})", aten::Cumsum{1, std::nullopt}},
      {R"({"SymView": {"size": [{"Const": 2}, {"Var": "n"}]}})",
       aten::SymView{{SymExpr::constant(2), SymExpr::var("n")}}},
  });
}

// Names must match exactly, so a change of case or a trailing space gives UnknownVariant. Errors
// of several fields are collected, not cut off at the first: an empty Convolution object reports
// all seven missing members. For a signed integer field, 2.0 is NoConversion, 2^63 is OutOfRange
// and "1" is the wrong kind. A bad list element is reported on the list's field without its
// position, while a nested record keeps its own field level, as with "alpha" and then "value".
TEST(AtenOp, ReadFailures) {
  expect_read_errors<AtenOp>({
      {R"("relu")", re::UnknownVariant{}},
      {R"("Relu ")", re::UnknownVariant{}},
      {R"("")", re::UnknownVariant{}},
      {R"("IsNan")", re::UnknownVariant{}},  // a primitive kind
      {R"({"Other": 1})", re::UnknownVariant{}},
      {"{}", re::UnknownVariant{}},
      {"7", wrong_kind("enum variant")},
      {"null", wrong_kind("enum variant")},
      {"[\"Relu\"]", wrong_kind("enum variant")},
      {R"("Convolution")", re::MissingVariantContent{}},
      {R"({"Convolution": [1]})", wrong_kind("object")},
      {R"({"Convolution": {}})", fields({{"bias", re::MissingMember{}},
                                         {"stride", re::MissingMember{}},
                                         {"padding", re::MissingMember{}},
                                         {"dilation", re::MissingMember{}},
                                         {"transposed", re::MissingMember{}},
                                         {"output_padding", re::MissingMember{}},
                                         {"groups", re::MissingMember{}}})},
      {R"({"Argmax": {"keepdim": true}})", fields({{"dim", re::MissingMember{}}})},
      {R"({"NativeDropout": {"p": 0.5}})", fields({{"train", re::MissingMember{}}})},
      {R"({"SqueezeDim": {"dim": 2.0}})", fields({{"dim", re::NoConversion{}}})},
      {R"({"SqueezeDim": {"dim": 9223372036854775808}})", fields({{"dim", re::OutOfRange{}}})},
      {R"({"SqueezeDim": {"dim": "1"}})", fields({{"dim", wrong_kind("integer")}})},
      {R"({"NativeDropout": {"p": "NaN", "train": 1}})",
       fields({{"p", wrong_kind("number")}, {"train", wrong_kind("bool")}})},
      {R"({"NativeLayerNorm": {"normalized_shape": 768, "weight": -1, "bias": 1.5, "eps": "0x3FF0000000000000"}})",
       fields({{"normalized_shape", wrong_kind("array")},
               {"weight", re::OutOfRange{}},
               {"bias", re::NoConversion{}},
               {"eps", wrong_kind("number")}})},
      {R"({"Cat": {"tensors": [0, -1], "dim": 0}})", fields({{"tensors", re::OutOfRange{}}})},
      {R"({"Cat": {"tensors": [0, "1"], "dim": 0}})", fields({{"tensors", wrong_kind("unsigned integer")}})},
      {R"({"IndexTensor": {"indices": [1.5]}})", fields({{"indices", re::NoConversion{}}})},
      {R"({"Gelu": {"approximate": 1}})", fields({{"approximate", wrong_kind("string")}})},
      {R"({"Add_Tensor": {"alpha": {"Int": {"value": 1.5}}}})",
       fields({{"alpha", fields({{"value", re::NoConversion{}}})}})},
      {R"({"ToCopy": {"options": {"kind": "Float"}, "non_blocking": false}})",
       fields({{"options", fields({{"device", re::MissingMember{}}})}})},
      {R"({"Cumsum": {"dim": 0, "dtype": "float"}})", fields({{"dtype", re::UnknownVariant{}}})},
      {R"({"SymView": {"size": [{"Const": 1}, {"Var": 2}]}})", fields({{"size", wrong_kind("string")}})},
  });
}

TEST(AtenOp, PrintedForms) {
  const struct {
    AtenOp op;
    std::string_view printed;
  } cases[] = {
      {aten::Relu{}, "Relu"},
      {aten::Add_Tensor{ScalarInt{1}}, "Add_Tensor\n - alpha: Int(1)"},
      {aten::NativeDropout{0.5, std::nullopt}, "NativeDropout\n - p: 0.5\n - train: None"},
      {aten::NativeDropout{0.5, true}, "NativeDropout\n - p: 0.5\n - train: Some(true)"},
      {aten::NativeLayerNorm{{768}, TensorIndex{1}, std::nullopt, 0.00001},
       "NativeLayerNorm\n - normalized_shape: [768]\n - weight: Some(TensorIndex(1))\n - bias: None\n - eps: 1e-5"},
      {aten::Clamp{ScalarInt{0}, std::nullopt}, "Clamp\n - min: Some(Int(0))\n - max: None"},
      {aten::ToCopy{{ScalarKind::Float, DeviceCpu{}}, false},
       "ToCopy\n - options: TensorOptions { kind: Float, device: Cpu }\n - non_blocking: false"},
      {aten::IndexTensor{std::vector<std::optional<TensorIndex>>{std::nullopt, TensorIndex{3}}},
       "IndexTensor\n - indices: Some([None, Some(TensorIndex(3))])"},
      {aten::View{}, "View\n - size: []"},
      // A float argument keeps a fractional digit, a Float scalar does not.
      {aten::CdistForward{1.0, std::nullopt}, "CdistForward\n - p: 1.0\n - compute_mode: None"},
      {aten::FillScalar{ScalarFloat{1.0}}, "FillScalar\n - value: Float(1)"},
      {aten::NativeDropout{0.0001, std::nullopt}, "NativeDropout\n - p: 0.0001\n - train: None"},
      {aten::NativeDropout{1e16, std::nullopt}, "NativeDropout\n - p: 1e16\n - train: None"},
      {aten::Gelu{"tan\"h\n"}, "Gelu\n - approximate: \"tan\\\"h\\n\""},
      {aten::Cumsum{-1, ScalarKind::BFloat16}, "Cumsum\n - dim: -1\n - dtype: Some(BFloat16)"},
      {aten::SymArange{SymExpr::binary(npu_ir_common::SymExprOp::Add, SymExpr::constant(1), SymExpr::var("n")),
                       {ScalarKind::Int64, DeviceCuda{0}}},
       "SymArange\n - end: BinOp { inner: BinOp { op: Add, args: (Const(1), Var(\"n\")) } }\n"
       " - options: TensorOptions { kind: Int64, device: Cuda(0) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.op), c.printed);
}

// Unlike the printed form, the debug rendering has the shape of a record, with the fields in
// braces.
TEST(AtenOp, Renderings) {
  EXPECT_EQ(fmt::format("{:?}", AtenOp(aten::NativeDropout{0.5, std::nullopt})),
            "NativeDropout { p: 0.5, train: None }");
  EXPECT_EQ(fmt::format("{:?}", AtenOp(aten::Convolution{std::nullopt, {1, 1}, {0, 0}, {1, 1}, false, {0, 0}, 1})),
            "Convolution { bias: None, stride: [1, 1], padding: [0, 0], dilation: [1, 1], transposed: false, "
            "output_padding: [0, 0], groups: 1 }");
  // The alternate form puts each field and the content of Some on its own indented line with a
  // trailing comma, yet the scalar Int(0) stays whole.
  EXPECT_EQ(fmt::format("{:#?}", AtenOp(aten::Clamp{ScalarInt{0}, std::nullopt})),
            "Clamp {\n    min: Some(\n        Int(0),\n    ),\n    max: None,\n}");
}

// Unwraps the operand references into plain numbers that can be compared with a literal list.
// Order and duplicates are kept, because both are part of what the test checks.
std::vector<uint64_t> operand_indices(const AtenOp& op) {
  std::vector<uint64_t> indices;
  for (const TensorIndex& tensor : op.tensor_list_operands()) indices.push_back(tensor.value);
  return indices;
}

// Operands come out in field order, and in list order within a field. Repeats stay, so Cat over 3,
// 1, 3 yields all three, while empty optionals are skipped. Plain numeric fields are not operands:
// the group norm case yields 1 and 2 from its two tensor fields and nothing from the counts after
// them.
TEST(AtenOp, TensorOperandsHeldInFields) {
  // The empty entries before and between the tensors show that skipping closes the gaps: the
  // expected operands are 4, 2.
  const std::vector<std::optional<TensorIndex>> indices{std::nullopt, TensorIndex{4}, std::nullopt, TensorIndex{2}};
  const struct {
    AtenOp op;
    std::vector<uint64_t> operands;
  } cases[] = {
      {aten::Cat{{TensorIndex{3}, TensorIndex{1}, TensorIndex{3}}, 0}, {3, 1, 3}},
      {aten::Cat{}, {}},
      {aten::ClampTensor{std::nullopt, TensorIndex{7}}, {7}},
      {aten::NativeGroupNorm{TensorIndex{1}, TensorIndex{2}, 1, 2, 3, 4, 0.5}, {1, 2}},
      {aten::NativeBatchNormLegitNoTraining{std::nullopt, TensorIndex{5}, 0.1, 0.1}, {5}},
      {aten::Convolution{TensorIndex{9}, {}, {}, {}, false, {}, 1}, {9}},
      {aten::EmbeddingBag{false, 0, false, TensorIndex{6}, false, -1}, {6}},
      {aten::IndexPut{indices, true}, {4, 2}},
      {aten::IndexPut{std::nullopt, true}, {}},
      {aten::IndexTensor{indices}, {4, 2}},
      {aten::Abs{}, {}},
  };
  for (const auto& c : cases) {
    // Adds the operator's rendering to a failure message, since the index lists alone would not
    // tell which case failed.
    SCOPED_TRACE(fmt::format("{:?}", c.op));
    EXPECT_EQ(operand_indices(c.op), c.operands);
  }
  // The references point into the operator itself.
  const AtenOp cat = aten::Cat{{TensorIndex{3}}, 0};
  // Addresses are compared because a copied index would still be equal by value. The operator is a
  // named variable so that it outlives the references taken from it.
  EXPECT_EQ(&cat.tensor_list_operands().front().get(), &cat.get_if<aten::Cat>()->tensors.front());
}

}  // namespace
}  // namespace npu_ir_aten
