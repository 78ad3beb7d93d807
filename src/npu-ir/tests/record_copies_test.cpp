// Copies, releases and equality of IR records: what a copy shares with its source (the shared
// handles: buffers, loggers, the tables of a scheduled subgraph) and what it owns, boxed values
// released to their depth, and the two equality rules of float fields.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "npu-ir-common/buffer/buffer_memory.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/option/sparsity.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/sym/sym_expr.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/operators/operator.h"

namespace npu_ir {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::SymExpr;

// A single constant is passed for both operands, so the two NaNs carry the same bits and a
// comparison by bits finds them equal.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(RecordCopies, AGraphCopyOwnsItsTensors) {
  Graph source;
  source.tensors.insert(TensorIndex{0}, npu_ir_common::TensorLike{});
  Graph copy = source;
  // One change goes into an existing tensor and one into the input list, so both the map's
  // elements and a plain list are shown to be separate from the source.
  copy.tensors.index_mut(TensorIndex{0}).name = "changed";
  copy.inputs.push_back(TensorIndex{0});
  EXPECT_EQ(source.tensors.index(TensorIndex{0}).name, "");
  EXPECT_TRUE(source.inputs.empty());
  EXPECT_NE(copy, source);
}

// A copy shares the shapes and operator payloads of its source until one of the two writes
// them; no write reaches the other graph, also through a pointer taken before the copy.
TEST(RecordCopies, AGraphCopySharesShapesAndOperatorsUntilWritten) {
  Graph source;
  source.tensors.insert(TensorIndex{0},
                        npu_ir_common::TensorLike(npu_ir_common::UnlabeledShape{{2, 3}}, ElementType()));
  source.operators.operators.insert_or_assign(OperatorIndex{0},
                                              Operator{"a", op::Noop{TensorIndex{0}, TensorIndex{1}}});
  Graph copy = source;
  // Reading through a const reference keeps the checks on the copy away from index_mut and op_mut,
  // the calls that prepare a write.
  const Graph& read = copy;
  // Addresses are compared because equal sizes would not tell a shared shape from a duplicated
  // one.
  EXPECT_EQ(&read.tensors.index(TensorIndex{0}).shape.index(npu_ir_common::AxisIndex{1}),
            &source.tensors.index(TensorIndex{0}).shape.index(npu_ir_common::AxisIndex{1}));

  copy.tensors.index_mut(TensorIndex{0}).shape.index_mut(npu_ir_common::AxisIndex{1}) = 5;
  copy.op_mut(OperatorIndex{0}).option.get_if<op::Noop>()->output = TensorIndex{7};
  // The write turned the copy's shape into {2, 5} and its operator's output into 7; the source
  // must still show {2, 3} and output 1.
  EXPECT_EQ(source.tensors.index(TensorIndex{0}).shape.to_sizes(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(source.op(OperatorIndex{0}).option.outputs().value(), std::vector<TensorIndex>{TensorIndex{1}});
  EXPECT_EQ(read.op(OperatorIndex{0}).option.outputs().value(), std::vector<TensorIndex>{TensorIndex{7}});

  // The pointer is taken before the copy and written after it, with no further op_mut call in
  // between. The write must reach the source and not `later`, so a copy may not share a payload
  // for which a mutable pointer has been handed out.
  op::Noop* held = source.op_mut(OperatorIndex{0}).option.get_if<op::Noop>();
  const Graph later = source;
  held->input = TensorIndex{9};
  EXPECT_EQ(later.op(OperatorIndex{0}).option.inputs().value(), std::vector<TensorIndex>{TensorIndex{0}});
  EXPECT_EQ(source.op(OperatorIndex{0}).option.inputs().value(), std::vector<TensorIndex>{TensorIndex{9}});
  EXPECT_NE(copy, source);
}

TEST(RecordCopies, ScheduledSubGraphCopiesShareTheirFourTables) {
  op::ScheduledSubGraph scheduled;
  scheduled.inner_scheduled_operators = std::vector<Operator>{Operator{"a", op::Noop{TensorIndex{1}, TensorIndex{2}}}};
  scheduled.inner_lifetimes = std::vector<Lifetime>{{0, 2}};
  // The options are held in std::optional so that each can be destroyed at a chosen point while
  // the counts are watched.
  std::optional<OperatorOption> first = OperatorOption(scheduled);
  std::optional<OperatorOption> second = *first;
  const auto* a = first->get_if<op::ScheduledSubGraph>();
  const auto* b = second->get_if<op::ScheduledSubGraph>();
  // Dereferencing and taking the address compares the tables themselves, not the handles, which
  // are distinct objects in the two options.
  EXPECT_EQ(&*a->inner_scheduled_operators, &*b->inner_scheduled_operators);
  EXPECT_EQ(&*a->inner_tensors, &*b->inner_tensors);
  EXPECT_EQ(&*a->inner_allocs, &*b->inner_allocs);
  EXPECT_EQ(&*a->inner_lifetimes, &*b->inner_lifetimes);
  EXPECT_EQ(b->inner_scheduled_operators.use_count(), 3);  // the two options and `scheduled`
  first.reset();
  // Destroying the first option gives up one of the three holders, leaving `second` and
  // `scheduled`; the table stays readable through `b`.
  EXPECT_EQ(b->inner_scheduled_operators.use_count(), 2);
  EXPECT_EQ(b->inner_scheduled_operators->at(0).name, "a");
  EXPECT_EQ(fmt::format("{:?}", b->inner_lifetimes), "[Lifetime { begin: 0, end: 2 }]");
  // The last holder frees them, once, which the leak and double-free checks watch.
  second.reset();
}

TEST(RecordCopies, ABufferOnMemoryIsReleasedOnceByItsLastCopy) {
  // The count is shared with the release callback, which holds its own reference and so can still
  // increment it whenever the last buffer goes.
  auto releases = std::make_shared<int>(0);
  static std::byte block[16];
  {
    // The block is static, so the callback has nothing to free and only counts its calls.
    const IrBuffer buffer = IrBuffer::on_memory(npu_ir_common::BufferMemory(
        npu_ir_common::BufferRelease::boxed([releases](std::byte*, uint64_t) noexcept { ++*releases; }), block,
        sizeof(block)));
    std::vector<IrBuffer> copies(3, buffer);
    // Four buffers hold the memory here, the original and three copies; dropping the three must
    // not release it. The end of the scope drops the fourth, which brings the count to 1.
    copies.clear();
    EXPECT_EQ(*releases, 0);
  }
  EXPECT_EQ(*releases, 1);
}

TEST(RecordCopies, BoxedValuesAreReleasedToTheirDepth) {
  // A spec inside a spec: both boxes copied, compared and released.
  op::MorvanthCommandSpec inner;
  inner.inner = OperatorOption(op::Noop{TensorIndex{0}, TensorIndex{1}});
  op::MorvanthCommandSpec outer;
  outer.inner = OperatorOption(inner);
  const OperatorOption option(outer);
  const OperatorOption copy = option;
  // The copy has boxes of its own or shares them; either way equality has to follow the boxes to
  // the innermost Noop and compare values.
  EXPECT_EQ(copy, option);
  EXPECT_EQ(fmt::format("{:?}", copy),
            "MorvanthCommandSpec { trf_mode: None, inner: MorvanthCommandSpec { trf_mode: None, inner: Noop { input: "
            "TensorIndex(0), output: TensorIndex(1) } } }");

  // A deep symbolic expression: every node of the copy and the source released.
  SymExpr deep = SymExpr::constant(1);
  // Each round moves the expression so far into the left operand, giving ((1 + n) + n) and so on,
  // nested 1000 additions deep. Copying, comparing and releasing must all cope with that depth.
  for (int i = 0; i < 1000; ++i)
    deep = SymExpr::binary(npu_ir_common::SymExprOp::Add, std::move(deep), SymExpr::var("n"));
  const SymExpr deep_copy = deep;
  EXPECT_EQ(deep_copy, deep);
}

ElementType quantized(ElementKind kind, std::vector<npu_ir_common::QuantizationParameter> parameters,
                      std::vector<npu_ir_common::AxisIndex> axes = {}) {
  return ElementType(kind, QuantizationInfo{std::move(parameters), std::move(axes)});
}

// Element types compare their parameters as numbers (a NaN unequal to itself, the zeros equal);
// the records that hold floats of their own compare them by their bits.
TEST(RecordEquality, TheTwoRulesOfFloatFields) {
  EXPECT_NE(quantized(ElementKind::Int8, {{0, 1}}), quantized(ElementKind::Uint8, {{0, 1}}));
  EXPECT_NE(quantized(ElementKind::Int8, {{0, 1}}), quantized(ElementKind::Int8, {{0, 2}}));
  // The same two axes in the other order make a different type: the axes are compared as a
  // sequence, not as a set.
  EXPECT_NE(quantized(ElementKind::Int8, {{0, 1}}, {npu_ir_common::AxisIndex{0}, npu_ir_common::AxisIndex{1}}),
            quantized(ElementKind::Int8, {{0, 1}}, {npu_ir_common::AxisIndex{1}, npu_ir_common::AxisIndex{0}}));

  // Lambdas without captures convert to plain function pointers, so rows that build quite
  // different records fit one table. Each builds two records that differ at most in the named
  // field.
  const struct {
    const char* field;
    bool nan_equals_its_copy;  // bits: true; numbers: false
    bool zeros_equal;          // bits: false; numbers: true
    bool (*compare)(double a, double b);
  } rows[] = {
      {"QuantizationParameter.min", false, true,
       [](double a, double b) {
         return quantized(ElementKind::Int8, {{a, 1}}) == quantized(ElementKind::Int8, {{b, 1}});
       }},
      {"the quantization of a graph's tensor", false, true,
       [](double a, double b) {
         Graph x;
         Graph y;
         npu_ir_common::TensorLike t;
         // One tensor is reused for both graphs: x receives it with a, then its element type is
         // replaced before y receives it with b.
         t.element_type = quantized(ElementKind::Int8, {{a, 1}});
         x.tensors.insert(TensorIndex{0}, t);
         t.element_type = quantized(ElementKind::Int8, {{b, 1}});
         y.tensors.insert(TensorIndex{0}, t);
         return x == y;
       }},
      {"Clipping.min", true, false,
       [](double a, double b) {
         return OperatorOption(op::Conv{.clipping = {a, 6}}) == OperatorOption(op::Conv{.clipping = {b, 6}});
       }},
      {"LowLevelTrim.mask_value", true, false,
       [](double a, double b) {
         // The narrowing to float does not blur the cases: 0.5 and 0.25 are exact in a float, a
         // NaN stays a NaN and a zero keeps its sign.
         return OperatorOption(op::LowLevelTrim{.mask_value = static_cast<float>(a)}) ==
                OperatorOption(op::LowLevelTrim{.mask_value = static_cast<float>(b)});
       }},
      {"SparseRatio.mean", true, false,
       [](double a, double b) {
         return npu_ir_common::SparseRatio{static_cast<float>(a), 0, false} ==
                npu_ir_common::SparseRatio{static_cast<float>(b), 0, false};
       }},
      {"ConstFloat.inner", true, false,
       [](double a, double b) {
         return vector_operand::ConstFloat{static_cast<float>(a)} == vector_operand::ConstFloat{static_cast<float>(b)};
       }},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.compare(kNan, kNan), row.nan_equals_its_copy) << row.field;
    // The two zeros are equal as numbers but differ in the sign bit, so with the NaN case this
    // tells the two rules apart. The ordinary values after it hold under both rules and catch a
    // comparison that ignores the field or always fails.
    EXPECT_EQ(row.compare(0.0, -0.0), row.zeros_equal) << row.field;
    EXPECT_TRUE(row.compare(0.5, 0.5)) << row.field;
    EXPECT_FALSE(row.compare(0.5, 0.25)) << row.field;
  }

  npu_ir_common::BufferStridedShape aligned;
  npu_ir_common::BufferStridedShape padded = aligned;
  // The padded shape starts as a copy, so the alignment is the only difference and must count in
  // the comparison.
  padded.tail_shape_alignment = 8;
  EXPECT_NE(aligned, padded);
}

}  // namespace
}  // namespace npu_ir
