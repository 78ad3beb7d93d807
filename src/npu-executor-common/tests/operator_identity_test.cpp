// The identity test of operators: the rules decided from an operator's fields (which look no
// tensor up, so missing tensors do not matter), the rules that compare the layouts of the first
// input and output (looked up in that order), the tensor-operation rule of tactic kernels, and
// the malformed operators whose rule needs the first entry of an empty list.
#include "npu-executor-common/operator/operator_identity.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "executor_test_support.h"
#include "npu-ir-aten/aten_op.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir/tensor_kernel/kernel_records.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir::OperatorOption;
using npu_ir_common::AxisTag;
using npu_ir_common::ElementType;
using npu_ir_common::TaggedShape;
namespace ir_op = npu_ir::op;
namespace kernel_records = npu_ir::tensor_kernel;

// Folds the three outcomes of the identity test into one string, so a table row can expect "true",
// "false" or the exact error message in the same column. The error has to be returned before the
// result is dereferenced, as a failed result holds no bool.
std::string identity_answer(const OperatorOption& option, const TensorLikeMap& tensors) {
  const base::Result<bool, base::Report> answer = is_identity(option, tensors);
  if (!answer) return answer.error().message();
  return *answer ? "true" : "false";
}

TensorIndex tensor_at(uint64_t index) { return TensorIndex{index}; }

// 1, 2: f32 [2, 3]; 3: f32 [6]; 4: f16 [2, 3]; 5, 6: scalars; 7, 8: the same strided axes in
// the two orders, 9, 10: as the intra-chip axes of DRAM shapes. 90 and above: missing.
TensorLikeMap identity_layouts() {
  // The rows of the tables below depend on these numbers. Tensors 1 and 4 have the same sizes and
  // differ in element type alone, while 1 and 3 hold six values of one type under different sizes,
  // so a pair isolates one property.
  TensorLikeMap map;
  map.insert(tensor_at(1), f32({2, 3}));
  map.insert(tensor_at(2), f32({2, 3}));
  map.insert(tensor_at(3), f32({6}));
  map.insert(tensor_at(4), TensorLike(dims({2, 3}), ElementKind::Float16));
  map.insert(tensor_at(5), TensorLike(npu_ir_common::WrappedScalarShape{}, ElementKind::Float32));
  map.insert(tensor_at(6), TensorLike(npu_ir_common::WrappedScalarShape{}, ElementKind::Float32));
  // An axis is written as its size and its stride: tensor 7 has 2 rows stored 3 apart and 3
  // columns stored 1 apart. Tensor 8 lists the same two pairs in reverse, so its sizes read [3,
  // 2].
  map.insert(tensor_at(7), TensorLike(strided({{2, 3}, {3, 1}}), ElementKind::Float32));
  map.insert(tensor_at(8), TensorLike(strided({{3, 1}, {2, 3}}), ElementKind::Float32));
  // Works for strided shapes alone, because the pointer from get_if is dereferenced without a
  // check.
  const auto dram = [](const Shape& intra_chip) {
    return TensorLike(npu_ir_common::DramShape{{}, *intra_chip.get_if<npu_ir_common::StridedShape>()},
                      ElementKind::Float32);
  };
  // The shapes of 9 and 10 are read back out of the map, so 7 and 8 must be inserted first.
  map.insert(tensor_at(9), dram(map.index(tensor_at(7)).shape));
  map.insert(tensor_at(10), dram(map.index(tensor_at(8)).shape));
  return map;
}

// The input list may be left empty, which lets a row test rules that look at the inner operator
// alone as well as the error for a missing first input. There is one output, given as a plain
// number.
OperatorOption primitive_candidate(std::vector<TensorIndex> inputs, uint64_t output,
                                   npu_ir_aten::PrimitiveOperator inner) {
  return ir_op::Primitive{std::move(inputs), tensor_at(output), std::move(inner)};
}

// Unlike the primitive form, this one takes a list of outputs too, so a row can empty either list
// and check which error is reported.
OperatorOption aten_candidate(std::vector<TensorIndex> inputs, std::vector<TensorIndex> outputs,
                              npu_ir_aten::AtenOp inner) {
  return ir_op::Aten{std::move(inputs), std::move(outputs), std::move(inner)};
}

TEST(OperatorIdentity, RulesByKind) {
  const TensorLikeMap map = identity_layouts();
  // Neither 90 nor 91 is in the map. The expected "false", where a lookup would report a missing
  // tensor, shows that the answer comes from the operator's own fields.
  ir_op::LowLevelTranspose2 transpose{tensor_at(90), tensor_at(91), {}, {}, {}};
  transpose.input_slice.push_back({AxisTag::new_label("h"), {0, 2}});
  // Each row pairs an operator with the text that identity_answer must give. Rows using tensors 90
  // and above tell whether and in which order lookups happen: Reshape of 90 into 91 must name 90,
  // and Reshape of 1 into 91 must name 91, since 1 is found.
  const struct {
    OperatorOption option;
    std::string answer;
  } cases[] = {
      // Decided by the fields alone.
      {ir_op::Noop{tensor_at(90), tensor_at(91)}, "true"},
      {option(R"({"Concatenation": {"inputs": [90], "output": 91, "axis": 0}})"), "true"},
      {option(R"({"Concatenation": {"inputs": [90, 92], "output": 91, "axis": 0}})"), "false"},
      {transpose, "false"},
      {option(R"({"SplitOperation": {"inputs": [], "outputs": [], "operation": "Join"}})"), "false"},
      {ir_op::HostToDram{tensor_at(1), tensor_at(2)}, "false"},
      {primitive_candidate({}, 91, npu_ir_aten::primitive::Permute{{}}), "true"},
      {primitive_candidate({}, 91, npu_ir_aten::primitive::Permute{{0, 1, 2}}), "true"},
      {primitive_candidate({}, 91, npu_ir_aten::primitive::Permute{{1, 0}}), "false"},
      // Shapes compared, the input looked up first.
      {ir_op::Reshape{tensor_at(1), tensor_at(2)}, "true"},
      {ir_op::Reshape{tensor_at(1), tensor_at(3)}, "false"},
      {ir_op::Reshape{tensor_at(5), tensor_at(6)}, "true"},
      // Strided axes in another order, which the shapes' own equality accepts.
      {ir_op::Reshape{tensor_at(7), tensor_at(8)}, "false"},
      {ir_op::Reshape{tensor_at(9), tensor_at(10)}, "false"},
      {ir_op::Reshape{tensor_at(10), tensor_at(10)}, "true"},
      {ir_op::Reshape{tensor_at(90), tensor_at(91)}, "no tensor exists for 90"},
      {ir_op::Reshape{tensor_at(1), tensor_at(91)}, "no tensor exists for 91"},
      {ir_op::View{tensor_at(1), tensor_at(2), 0}, "true"},
      {ir_op::View{tensor_at(1), tensor_at(2), 8}, "false"},
      {ir_op::View{tensor_at(1), tensor_at(4), 0}, "false"},
      {primitive_candidate({tensor_at(1)}, 2, npu_ir_aten::primitive::Cast{}), "true"},
      {primitive_candidate({tensor_at(1)}, 4, npu_ir_aten::primitive::Cast{}), "false"},
      // A stride walking its axis backwards reverses it, the shape kept.
      {primitive_candidate({tensor_at(1)}, 2, npu_ir_aten::primitive::Stride{0, 1}), "true"},
      {primitive_candidate({tensor_at(1)}, 2, npu_ir_aten::primitive::Stride{0, -1}), "false"},
      // ToCopy compares element types only.
      {aten_candidate({tensor_at(1)}, {tensor_at(3)}, npu_ir_aten::aten::ToCopy{}), "true"},
      {aten_candidate({tensor_at(1)}, {tensor_at(4)}, npu_ir_aten::aten::ToCopy{}), "false"},
      {aten_candidate({tensor_at(1)}, {tensor_at(3)}, npu_ir_aten::aten::View{{6}}), "false"},
      {aten_candidate({tensor_at(1)}, {tensor_at(3)}, npu_ir_aten::aten::Relu{}), "false"},
      // Malformed: the first entry of an empty list, after the lookups before it.
      {aten_candidate({tensor_at(1)}, {}, npu_ir_aten::aten::View{{6}}), "Aten has no outputs"},
      {aten_candidate({}, {tensor_at(2)}, npu_ir_aten::aten::View{{6}}), "Aten has no inputs"},
      {aten_candidate({tensor_at(90)}, {}, npu_ir_aten::aten::View{{6}}), "no tensor exists for 90"},
      {primitive_candidate({}, 2, npu_ir_aten::primitive::Reshape{{6}}), "Primitive has no inputs"},
      {option(R"({"SplitOperation": {"inputs": [1], "outputs": [], "operation": "Reshape"}})"),
       "SplitOperation has no outputs"},
  };
  // The debug form of the operator is added to the message because the rows have no names of their
  // own.
  for (const auto& c : cases) EXPECT_EQ(identity_answer(c.option, map), c.answer) << fmt::format("{:?}", c.option);
}

// A tensor operation that reads RawInt8 [h=4, w=2] as it is, computes in RawInt32 and writes
// RawInt8 [h=4, w=2].
kernel_records::TacticKernel pass_through_kernel() {
  // The read and both sides of the write share this one shape, so a case that changes the written
  // output's axes makes it differ from the read.
  const TaggedShape shape{{{AxisTag::new_label("h"), 4}, {AxisTag::new_label("w"), 2}}};
  kernel_records::TacticKernel tactic;
  tactic.kind = kernel_records::TacticKernelKind::TensorOperation;
  // The braces after the input stay empty, so the read carries no subtraction, padding, slide,
  // stride or tile until a case adds one.
  tactic.inner.reads.push_back(kernel_records::Read{{shape, ElementKind::RawInt8}, {}, {}, {}, {}, {}});
  // The first half of the write is the type the kernel computes in, the second half the type it
  // stores. Computing in RawInt32 is wider than the RawInt8 that is read, which the pass-through
  // rule needs.
  tactic.inner.write = {{shape, ElementKind::RawInt32}, {shape, ElementKind::RawInt8}};
  return tactic;
}

// Starts from a kernel that is an identity and changes one aspect per row, so that a "false" can
// be traced to that aspect. The rows without reads also fix the order in which the rule looks at
// the kernel's kind and at its first read.
TEST(OperatorIdentity, TensorOperationsThatPassTheirFirstReadThrough) {
  const AxisTag h = AxisTag::new_label("h");
  // Returns a change that sets the read, computed and written types together. The inner lambda
  // copies the three kinds, since it is called after this one has returned. The rows built with it
  // compare stored widths: RawInt4 computed in RawInt5 goes from 4 stored bits to 8 and passes,
  // whereas RawInt5 computed in RawInt8 stays at 8 stored bits and does not.
  const auto element_types = [](ElementKind read, ElementKind computed, ElementKind written) {
    return [=](kernel_records::TacticKernel& k) {
      k.inner.reads[0].input.element_type = read;
      k.inner.write.input.element_type = computed;
      k.inner.write.output.element_type = written;
    };
  };
  // The changes take the kernel by reference and edit it in place. Those that need the tag "h"
  // capture it by reference from this test, which outlives the table.
  const struct {
    std::string name;
    std::function<void(kernel_records::TacticKernel&)> change;
    std::string answer;
  } cases[] = {
      {"as made", [](kernel_records::TacticKernel&) {}, "true"},
      {"later reads",
       [](kernel_records::TacticKernel& k) {
         // This second read subtracts a tensor and has no input set, which would fail the rule if
         // it were examined. The answer stays "true" because the first read alone is considered.
         kernel_records::Read later;
         later.subtraction = kernel_records::subtraction::Tensor{};
         k.inner.reads.push_back(later);
       },
       "true"},
      {"elementwise", [](kernel_records::TacticKernel& k) { k.kind = kernel_records::TacticKernelKind::Elementwise; },
       "false"},
      {"subtraction",
       [](kernel_records::TacticKernel& k) { k.inner.reads[0].subtraction = kernel_records::subtraction::Single{3}; },
       "false"},
      {"padding", [&](kernel_records::TacticKernel& k) { k.inner.reads[0].paddings.push_back({h, 1, 0, {}}); },
       "false"},
      {"slide", [&](kernel_records::TacticKernel& k) { k.inner.reads[0].slides.push_back({h, 2}); }, "false"},
      {"stride", [&](kernel_records::TacticKernel& k) { k.inner.reads[0].strides.push_back({h, 2}); }, "false"},
      {"tile", [&](kernel_records::TacticKernel& k) { k.inner.reads[0].tiles.push_back({h, 2}); }, "false"},
      {"other tag",
       [](kernel_records::TacticKernel& k) { k.inner.write.output.shape.inner[1].tag = AxisTag::new_label("c"); },
       "false"},
      {"other size", [](kernel_records::TacticKernel& k) { k.inner.write.output.shape.inner[1].size = 3; }, "false"},
      {"fewer axes", [](kernel_records::TacticKernel& k) { k.inner.write.output.shape.inner.pop_back(); }, "false"},
      {"written as another type", element_types(ElementKind::RawInt8, ElementKind::RawInt32, ElementKind::RawInt16),
       "false"},
      {"computed as wide", element_types(ElementKind::RawInt8, ElementKind::RawInt8, ElementKind::RawInt8), "false"},
      // RawInt5 is stored in 8 bits, RawInt4 in 4.
      {"5 bits through 8", element_types(ElementKind::RawInt5, ElementKind::RawInt8, ElementKind::RawInt5), "false"},
      {"4 bits through 5", element_types(ElementKind::RawInt4, ElementKind::RawInt5, ElementKind::RawInt4), "true"},
      {"no reads", [](kernel_records::TacticKernel& k) { k.inner.reads.clear(); }, "TacticKernel has no reads"},
      {"elementwise without reads",
       [](kernel_records::TacticKernel& k) {
         // Another kind of kernel is answered before its reads are needed. That is why this row
         // expects "false", while the row above, still a tensor operation, expects the error about
         // missing reads.
         k.kind = kernel_records::TacticKernelKind::Elementwise;
         k.inner.reads.clear();
       },
       "false"},
  };
  // The operator's own tensors are never looked up.
  const TensorLikeMap empty;
  for (const auto& c : cases) {
    // Built anew for every row because the change modifies it; a shared kernel would carry the
    // edits of earlier rows into later ones.
    kernel_records::TacticKernel tactic = pass_through_kernel();
    c.change(tactic);
    // Tensors 90 and 91 are absent from the empty map, so any lookup would show up as a "no tensor
    // exists" message in place of the expected answer.
    EXPECT_EQ(identity_answer(ir_op::TacticKernel{{tensor_at(90)}, tensor_at(91), tactic}, empty), c.answer) << c.name;
  }
}

// Sizes that are expressions are compared as trees, not by their value. A "false" here therefore
// means that the sizes were not recognised as the same, not that they must differ.
TEST(OperatorIdentity, SymbolicTensorOperationsCompareSizesByStructure) {
  using npu_ir_common::SymExpr;
  // Builds a tensor operation that would pass its read through if the two sizes of "h" compare
  // equal; tags and element types already satisfy the rule.
  const auto kernel = [](SymExpr read_size, SymExpr written_size) {
    kernel_records::SymTacticKernel tactic;
    tactic.kind = kernel_records::TacticKernelKind::TensorOperation;
    const npu_ir_common::DynamicTaggedShape read{{{AxisTag::new_label("h"), std::move(read_size)}}};
    const npu_ir_common::DynamicTaggedShape written{{{AxisTag::new_label("h"), std::move(written_size)}}};
    // The new read is filled through the reference that emplace_back returns; its other fields
    // keep their defaults, so it does nothing but read.
    tactic.inner.reads.emplace_back().input = {read, ElementKind::RawInt8};
    // The written size goes into both the computed and the stored shape, leaving the read's size
    // as the one that can disagree.
    tactic.inner.write = {{written, ElementKind::RawInt32}, {written, ElementKind::RawInt8}};
    return OperatorOption(ir_op::SymTacticKernel{{}, tensor_at(91), std::move(tactic)});
  };
  const SymExpr n = SymExpr::var("n");
  // The tree is a multiplication with n on the left and the constant 2 on the right. The addition
  // n + n below has the same value for every n, yet a different tree.
  const SymExpr twice = SymExpr::binary(npu_ir_common::SymExprOp::Mul, n, SymExpr::constant(2));
  const TensorLikeMap empty;
  EXPECT_EQ(identity_answer(kernel(twice, twice), empty), "true");
  // The same size written another way.
  EXPECT_EQ(identity_answer(kernel(twice, SymExpr::binary(npu_ir_common::SymExprOp::Add, n, n)), empty), "false");
  // Two variables of different names are different sizes, even though both could be bound to the
  // same number at run time.
  EXPECT_EQ(identity_answer(kernel(n, SymExpr::var("m")), empty), "false");
}

}  // namespace
}  // namespace npu_executor_common
