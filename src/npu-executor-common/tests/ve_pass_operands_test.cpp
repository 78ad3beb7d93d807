// The right-hand operands of vector-engine passes: sources resolved through masked copies, the
// operator's inputs and earlier passes' results, then checked against the list they feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor_test_support.h"
#include "npu-executor-common/routines/ve_pass_operands.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir::ValueSource;
using npu_ir_common::BufferType;
using External = npu_ir::value_source::External;
using Internal = npu_ir::value_source::Internal;

// The lookups under test depend on where a tensor lies; the two values in it are filler, and the
// name lets a copy be traced to its source.
TensorLike placed(BufferType buffer_type, std::string name) {
  TensorLike tensor = f32({2}, {1, 2});
  tensor.buffer_type = buffer_type;
  tensor.name = std::move(name);
  return tensor;
}

// Inputs 10 (SRAM), 11 (VRF, masked into 30 in VRF) and 12 (DRAM); pass 0 left its result in
// SRAM (20), pass 1 in VRF (21).
TensorTable work_table() {
  // The largest index is 30, so the first tensor added by a case lands at 31. Index 13 is left out
  // for the case of an input that has no tensor.
  TensorTable work;
  work.emplace(10, placed(BufferType::Sram, "in0"));
  work.emplace(11, placed(BufferType::Vrf, "in1"));
  work.emplace(12, placed(BufferType::Dram, "in2"));
  work.emplace(20, placed(BufferType::Sram, "pass0"));
  work.emplace(21, placed(BufferType::Vrf, "pass1"));
  work.emplace(30, placed(BufferType::Vrf, "in1 masked"));
  return work;
}

// Turns either outcome into one text for the case table: the error message, or the indices with a
// space after each, so an empty list is "".
std::string operands_outcome(const base::Result<std::vector<TensorIndex>, base::Report>& result) {
  if (!result) return result.error().message();
  std::string text;
  for (const TensorIndex index : *result) text += fmt::format("{} ", index.value);
  return text;
}

TEST(VePassOperands, ResolveThroughMasksInputsAndResultsThenCheckTheList) {
  // An External source counts positions in this list: External{3} is input 13, which the table
  // does not hold, while External{4} is past the end of the list. The two give different errors.
  const std::vector<TensorIndex> inputs = indices({10, 11, 12, 13});
  const PassResults results = {{0, TensorIndex{20}}, {1, TensorIndex{21}}};
  // The entry redirects External{1} from its own tensor 11 to the masked copy 30.
  const MaskedOperands masked = {{External{1}, TensorIndex{30}}};
  const struct {
    RhsList list;
    std::vector<ValueSource> sources;
    std::string expected;
  } cases[] = {
      {RhsList::Vrf, {External{1}, Internal{1}}, "30 21 "},
      {RhsList::Vrf, {}, ""},
      {RhsList::ScalarRegSram, {External{0}, Internal{0}}, "10 20 "},
      // An SRAM operand of the VRF list is moved into a fresh tensor.
      {RhsList::Vrf, {External{0}, Internal{0}}, "31 32 "},
      {RhsList::ScalarRegSram, {External{0}, Internal{1}}, "Other types of rhs is not considered."},
      {RhsList::Vrf, {External{2}}, "Other types of rhs is not considered."},
      {RhsList::Vrf, {Internal{1}, Internal{2}}, "no element exists for 2"},
      {RhsList::Vrf, {External{3}}, "no element exists for 13"},
      {RhsList::Vrf, {External{4}}, "operand source External(4) names no input of the 4 inputs"},
  };
  for (const auto& c : cases) {
    // A new table for each case, since a resolved SRAM operand adds tensors and would shift the
    // fresh indices of later cases.
    TensorTable work = work_table();
    int conversions = 0;
    const auto resolved =
        resolve_ve_pass_operands(c.sources, c.list, inputs, results, masked, work, [&](TensorLike&) { ++conversions; });
    EXPECT_EQ(operands_outcome(resolved), c.expected) << "case " << (&c - cases);
    // Each tensor added to the table must have been converted exactly once. The count is checked
    // on failing cases too, where both sides are 0.
    EXPECT_EQ(conversions, static_cast<int>(work.size() - work_table().size())) << "case " << (&c - cases);
  }
}

TEST(VePassOperands, AnSramOperandOfTheVrfListIsAConvertedCopyInVrf) {
  TensorTable work = work_table();
  // The callback stands in for the element type conversion and must act on the copy: the checks on
  // tensor 10 below show that the original keeps its place and type.
  const auto converted = ve_pass_rhs_operand(work, TensorIndex{10}, RhsList::Vrf, [](TensorLike& tensor) {
    tensor.element_type = npu_ir_common::ElementKind::RawInt32;
  });
  ASSERT_EQ(converted.value(), TensorIndex{31});
  const TensorLike& copy = work.at(31);
  EXPECT_EQ(copy.buffer_type, BufferType::Vrf);
  EXPECT_EQ(copy.name, "in0");
  EXPECT_EQ(copy.element_type.kind(), npu_ir_common::ElementKind::RawInt32);
  EXPECT_EQ(work.at(10).buffer_type, BufferType::Sram);
  EXPECT_EQ(work.at(10).element_type.kind(), npu_ir_common::ElementKind::Float32);
}

TEST(VePassOperands, FreshIndicesFollowTheLargest) {
  TensorTable work;
  EXPECT_EQ(insert_fresh_tensor(work, f32({1})).value(), TensorIndex{0});
  work.emplace(7, f32({1}));
  // The gap from 1 to 6 is not reused; the fresh index is one past the largest key. In an empty
  // table it is 0.
  EXPECT_EQ(insert_fresh_tensor(work, f32({1})).value(), TensorIndex{8});
  // With the largest 64-bit key taken there is no next index, and the function must return an
  // error instead of wrapping to 0.
  work.emplace(UINT64_MAX, f32({1}));
  EXPECT_EQ(insert_fresh_tensor(work, f32({1})).error().message(),
            "no tensor index after 18446744073709551615 is free");
}

}  // namespace
}  // namespace npu_executor_common
