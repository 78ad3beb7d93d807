// The vector-engine pass run through its step: the element-wise nodes and their branches, the
// branch codes, operands and the step's outputs and refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-executor-common/tests/ve_pass_fixtures.h"
#include "npu-executor-common/ve_pass/pass_state.h"
#include "npu-executor-common/ve_pass/pass_step.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/ve_pass/pass_records.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir::VePass;
using npu_ir::VePassBranch;
using npu_ir::VePassNode;
using npu_ir_common::ElementKind;
using npu_ir_common::MultiShape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using vector_ops_common::PassOperand;
namespace op = npu_ir::ve_pass_op;
using B = vector_ops_common::AluBinaryOp;

// Several tests spell out eight words or four log bytes as literals, so they hold only while this
// width is 8. A change of width means rewriting those vectors too.
constexpr uint32_t kWidth = kVeWidth;

// Builds a branch that applies to an element whatever its code is. With no arguments it carries no
// operand, which is what the unary and filter nodes here use. The second operand is needed only by
// ternary operations.
VePassBranch always(std::optional<npu_ir::BranchOperand> operand = std::nullopt,
                    std::optional<PassOperand> second = std::nullopt) {
  return {std::move(operand), std::move(second), npu_ir::id_set::ValidAlways{}};
}
npu_ir::BranchOperand constant(float v) { return npu_ir::branch_operand::Const{PassOperand::f32(v)}; }

// A node given no branches selects no element, so an arithmetic node then leaves the words as they
// are. The conversions, cache and VRF writes, splits and reductions in these tests act without any
// branch.
VePassNode node(npu_ir::VePassOp pass_op, std::vector<VePassBranch> branches = {}, uint64_t alu = 0) {
  return {npu_ir::StoredAluId{alu}, std::move(pass_op), std::move(branches)};
}

// Sets only the shape, element type and nodes. Branch modes, log writing, output shape and cache
// layout keep their defaults, and tests assign them on the returned pass before running it.
VePass pass_of(std::vector<VePassNode> nodes, ElementKind type = ElementKind::Float32) {
  VePass pass;
  pass.input_shape = lanes(kWidth);
  pass.input_element_type = type;
  pass.nodes = std::move(nodes);
  return pass;
}

// Holds the configuration override for as long as the object lives, along with the tensors and
// operand indices a run can look up. The map and the indices stay between runs, so a test that
// changes an operand must reset it before a later run that should not see it.
struct PassRun {
  explicit PassRun(const npu_config::Config& configured = one_slice_config()) : config(configured) {}
  npu_config::testing::ScopedConfigOverride config;
  npu_ir_common::TensorLikeMap map;
  VePassOperandIndices operands;

  // Runs the pass on raw 32-bit words. The input tensor is one flat row of lanes as long as the
  // words, even when pass.input_shape has two axes, so the word count must match the volume of
  // that shape.
  base::Result<npu_ir::CommandOutputTensors, base::Report> operator()(const VePass& pass, std::vector<uint32_t> words,
                                                                      ElementKind type = ElementKind::Float32) {
    // Read before the words are moved. Function arguments have no fixed evaluation order, so
    // calling size() inside the tensor call could see a vector that has already been emptied.
    const size_t length = words.size();
    TensorLike input = tensor<uint32_t>(lanes(length), type, std::move(words));
    // Turns a tensor index into a tensor through the map at the time of the run. An index that was
    // never inserted surfaces as the "no tensor exists for" error that some tests expect.
    const auto source = [&](TensorIndex index) { return map.get(index); };
    return ve_pass_command_step(pass, source, operands, input, false);
  }
  // Gives the words of the main output. A failed run is recorded as a test failure and yields an
  // empty vector, so the caller's comparison fails as well, with no access to a missing value. A
  // successful run without a main output also yields an empty vector.
  std::vector<uint32_t> words(const VePass& pass, std::vector<uint32_t> input,
                              ElementKind type = ElementKind::Float32) {
    auto outputs = (*this)(pass, std::move(input), type);
    EXPECT_TRUE(outputs.has_value()) << outputs.error().message();
    if (!outputs || !outputs->main_output) return {};
    return values_of<uint32_t>(outputs->main_output->buffer);
  }
  // Reduces a run to one string: "ok" on success, otherwise the error message. The input defaults
  // to zero words, enough for checks that don't depend on data, and is typed as Float32.
  std::string error(const VePass& pass, std::vector<uint32_t> input = std::vector<uint32_t>(kWidth)) {
    auto outputs = (*this)(pass, std::move(input));
    return outputs ? "ok" : outputs.error().message();
  }
};

// Converts values to their bit patterns so that results are compared bit for bit. Comparing as
// floats would treat 0 and -0 as equal and a NaN as different from itself.
std::vector<uint32_t> floats(std::vector<float> values) {
  std::vector<uint32_t> words;
  for (const float v : values) words.push_back(bits(v));
  return words;
}

TEST(VePassStep, WithoutNodesTheInputComesBackInSramAWriteVrfInVrf) {
  PassRun run;
  const std::vector<uint32_t> input = floats(counted(kWidth));
  auto empty = run(pass_of({}), input).value();
  ASSERT_TRUE(empty.main_output);
  EXPECT_EQ(empty.main_output->buffer_type, npu_ir_common::BufferType::Sram);
  EXPECT_EQ(values_of<uint32_t>(empty.main_output->buffer), input);
  EXPECT_TRUE(empty.vacc_outputs.empty());
  EXPECT_FALSE(empty.branch_log_output);
  // The one added node moves no data; the difference asserted is that the result is now marked as
  // held in the VRF.
  auto vrf = run(pass_of({node(op::WriteVrf{})}), input).value();
  EXPECT_EQ(vrf.main_output->buffer_type, npu_ir_common::BufferType::Vrf);
}

TEST(VePassStep, BranchLogOfNoCodesIsAllZeroInt4) {
  PassRun run;
  VePass pass = pass_of({});
  pass.write_log = true;
  auto outputs = run(pass, floats(counted(kWidth))).value();
  ASSERT_TRUE(outputs.branch_log_output);
  EXPECT_EQ(outputs.branch_log_output->element_type.kind(), ElementKind::RawInt4);
  EXPECT_EQ(outputs.branch_log_output->buffer_type, npu_ir_common::BufferType::Vrf);
  // A branch code takes four bits and two share a byte, so the log of kWidth elements has kWidth /
  // 2 bytes.
  EXPECT_EQ(values_of<uint8_t>(outputs.branch_log_output->buffer), std::vector<uint8_t>(kWidth / 2, 0));
}

TEST(VePassNodes, BinaryBranchesApplyInOrderAndSetTheType) {
  PassRun run;
  // Two branches on the same elements: the second sees the first's result.
  const VePass twice = pass_of({node(op::Binary{B::AddF, {0, 1}}, {always(constant(1.0F)), always(constant(2.0F))})});
  // Each element goes 3 + 1 = 4, then 4 + 2 = 6. If the second branch read the original word, the
  // result would be 5.
  EXPECT_EQ(run.words(twice, floats(std::vector<float>(kWidth, 3.0F))), floats(std::vector<float>(kWidth, 6.0F)));
  // Without branches no word changes, but the words are now floats.
  auto untouched = run(pass_of({node(op::Binary{B::AddF, {0, 1}})}), {1, 2, 3, 4, 5, 6, 7, 8}, ElementKind::RawInt32);
  EXPECT_EQ(values_of<uint32_t>(untouched.value().main_output->buffer),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(untouched.value().main_output->element_type.kind(), ElementKind::Float32);
  // Right operand first.
  const VePass swapped = pass_of({node(op::Binary{B::SubF, {1, 0}}, {always(constant(10.0F))})});
  // Position 0 names the main word and position 1 the operand, so [1, 0] computes 10 - 4 = 6. The
  // order [0, 1] would give -6, so the test tells the two apart.
  EXPECT_EQ(run.words(swapped, floats(std::vector<float>(kWidth, 4.0F))), floats(std::vector<float>(kWidth, 6.0F)));
}

TEST(VePassNodes, PositionsAreCheckedAsTheNodesRun) {
  PassRun run;
  const auto ternary = [](std::vector<uint64_t> position, std::vector<VePassBranch> branches) {
    return pass_of(
        {node(op::Ternary{vector_ops_common::AluTernaryOp::FmaF, std::move(position)}, std::move(branches))});
  };
  // In a ternary position list, 0 is the main word, 1 the first operand (2 here) and 2 the second
  // operand (1 here).
  const VePassBranch fma = always(constant(2.0F), PassOperand::f32(1.0F));
  EXPECT_EQ(run.error(ternary({0, 2, 0}, {fma})), "ok");
  EXPECT_EQ(run.error(ternary({1, 2, 1}, {fma})), "invalid position [1, 2, 1]");
  // The position refused just above passes here because no branch applies it: the combination is
  // judged only when a branch is run. The length of the list is judged even without branches, as
  // the next two checks show.
  EXPECT_EQ(run.error(ternary({1, 2, 1}, {})), "ok");
  EXPECT_EQ(run.error(ternary({0, 2}, {})), "position.len(2) == 3");
  EXPECT_EQ(run.error(pass_of({node(op::Binary{B::AddF, {0}})})), "position.len(1) == 2");
  // (m x s) + r on [0, 2, 1]: 3 x 1 + 2.
  EXPECT_EQ(run.words(ternary({0, 2, 1}, {fma}), floats(std::vector<float>(kWidth, 3.0F))),
            floats(std::vector<float>(kWidth, 5.0F)));
  // What the IR must give is checked before any node runs.
  EXPECT_EQ(run.error(ternary({0, 2, 0}, {always(constant(2.0F))})),
            "a branch of fma, pos:[0, 2, 0] has no second operand");
  // The node has no branches and would change nothing, yet its ALU number is still refused.
  EXPECT_EQ(run.error(pass_of({node(op::WriteVrf{}, {}, 31)})), "AluId(31) is not alu id");
}

TEST(VePassNodes, UnaryAndTheFixedPointConversions) {
  PassRun run;
  const VePass exp11 = pass_of({node(op::Unary{vector_ops_common::AluUnaryOp::Exp}, {always()}, 11)});
  // The word 1 read as a float is the smallest denormal, about 1.4e-45, so its exponential rounds
  // to 1.0, which is 0x3F800000.
  EXPECT_EQ(run.words(exp11, std::vector<uint32_t>(kWidth, 1))[0], 0x3F800000U);
  // The conversions reach the elements no branch selects.
  VePass round_trip = pass_of({node(op::FpToFxp{8}), node(op::FxpToFp{8})});
  // Puts every element in branch 2. Neither conversion node has a branch that names it, so a
  // result that had been converted only once would show up as a word other than 1.5.
  round_trip.gen_branch = npu_ir::gen_branch::WithBranchDecls{{{{2, vector_ops_common::branch_condition::True{}}}}};
  EXPECT_EQ(run.words(round_trip, floats(std::vector<float>(kWidth, 1.5F))), floats(std::vector<float>(kWidth, 1.5F)));
  // A width the words cannot hold is the conversions' own refusal.
  for (const npu_ir::VePassOp& wide : {npu_ir::VePassOp(op::FxpToFp{32}), npu_ir::VePassOp(op::FpToFxp{40})}) {
    // The bound is exclusive: 32 is the first width refused, and the check stands in both
    // directions of the conversion.
    EXPECT_EQ(run.error(pass_of({node(wide)})), "assertion failed: integer_width < 32");
  }
  // Without an operand the main words are viewed as floats: integer words are the view's refusal.
  auto integers = run(exp11, std::vector<uint32_t>(kWidth, 1), ElementKind::RawInt32);
  // The unary node has a branch and so has to read the main words. The binary node without
  // branches in an earlier test accepts the same integer type, because nothing reads them.
  ASSERT_FALSE(integers);
  EXPECT_EQ(integers.error().message(), "Invalid type reference of `f32` to tensor of type `RawInt32`");
}

TEST(VePassBranches, DeclarationsDecideEachElementANaNTakesBranchZero) {
  PassRun run;
  VePass pass = pass_of({node(op::Binary{B::AddF, {0, 1}},
                              {{constant(100.0F), std::nullopt, npu_ir::id_set::ValidBranch{{npu_ir::BranchId{3}}}}})});
  // The condition holds for any ordinary value, so only the NaN placed in element 2 can end up
  // with another branch than 3.
  pass.gen_branch = npu_ir::gen_branch::WithBranchDecls{{{{3, vector_ops_common::branch_condition::True{}}}}};
  pass.write_log = true;
  std::vector<uint32_t> input = floats(std::vector<float>(kWidth, 1.0F));
  // A quiet NaN with a payload bit set. Finding the same bits in the output shows that the word
  // was left alone and not passed through the addition.
  input[2] = 0x7FC00001;
  auto outputs = run(pass, input).value();
  std::vector<uint32_t> expected = floats(std::vector<float>(kWidth, 101.0F));
  expected[2] = 0x7FC00001;
  EXPECT_EQ(values_of<uint32_t>(outputs.main_output->buffer), expected);
  // Branch 3 is logged as code 7 and the NaN as 0. Element 2 sits in the low half of byte 1 and
  // element 3 in the high half, which makes that byte 0x70.
  EXPECT_EQ(values_of<uint8_t>(outputs.branch_log_output->buffer), (std::vector<uint8_t>{0x77, 0x70, 0x77, 0x77}));
}

TEST(VePassBranches, CountedGroupsAlternateByGroupSize) {
  PassRun run;
  VePass pass = pass_of({});
  // Element k falls in group k / 2 modulo 2, and group one sets the top bit of the code, 8.
  // Elements 2, 3, 6 and 7 are therefore logged as 8.
  pass.aug_branch = npu_ir::aug_branch::WithCount{2};
  pass.write_log = true;
  auto outputs = run(pass, floats(counted(kWidth))).value();
  // Codes 0, 0, 8, 8, 0, 0, 8, 8 packed two a byte.
  EXPECT_EQ(values_of<uint8_t>(outputs.branch_log_output->buffer), (std::vector<uint8_t>{0x00, 0x88, 0x00, 0x88}));
}

TEST(VePassBranches, TheValidMaskOfTheOriginalShapeGivesGroupOne) {
  PassRun run;
  VePass pass = pass_of({});
  pass.aug_branch = npu_ir::aug_branch::WithValid{};
  // The original axis has 5 lanes while the pass works on kWidth, so elements 0 to 4 count as
  // valid and the rest as padding.
  pass.original_shape = npu_ir_common::TaggedShape{{{label_tag("w"), 5}}};
  pass.write_log = true;
  auto outputs = run(pass, floats(counted(kWidth)));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
  // Valid elements get code 8. Byte 2 holds element 4, valid, in its low half and element 5,
  // padding, in its high half: 0x08.
  EXPECT_EQ(values_of<uint8_t>(outputs->branch_log_output->buffer), (std::vector<uint8_t>{0x88, 0x88, 0x08, 0x00}));
}

TEST(VePassBranches, ABranchLogIsBroadcastOrTakenAsItIs) {
  PassRun run;
  VePass pass = pass_of({});
  pass.input_shape = MultiShape::from_class_axes(
      {{npu_ir_common::AxisClass::InSlice, {labelled_axis("h", 2), labelled_axis("w", kWidth)}}});
  pass.gen_branch = npu_ir::gen_branch::WithLog{};
  pass.write_log = true;
  // Eight codes, the log of one row of kWidth elements. The first byte gives element 0 code 0 and
  // element 1 code 1.
  const std::vector<uint8_t> slice_codes{0x10, 0x73, 0xF8, 0x09};
  std::vector<uint8_t> both = slice_codes;
  both.insert(both.end(), {0x11, 0x11, 0x33, 0x77});
  run.map.insert(TensorIndex{0}, tensor<uint8_t>(pass.input_shape, ElementKind::RawInt4, both));
  run.map.insert(TensorIndex{1}, tensor<uint8_t>(lanes(kWidth), ElementKind::RawInt4, slice_codes));
  // Four codes. They divide the 16 elements evenly, so the volume check passes, and the refusal
  // comes from the row length, 8 against 4.
  run.map.insert(TensorIndex{2}, tensor<uint8_t>(lanes(kWidth / 2), ElementKind::RawInt4, {0x10, 0x73}));
  // Three codes in two bytes, the last half byte unused. As 16 % 3 = 1, this log fails on volume
  // before any row lengths are compared.
  run.map.insert(TensorIndex{3}, tensor<uint8_t>(lanes(3), ElementKind::RawInt4, {0x10, 0x03}));
  // Returns the written log as hex bytes or the error message, so successes and refusals are
  // compared the same way. It leaves its index set in run.operands, which is why the last check
  // resets it first.
  const auto log_of = [&](uint64_t index) -> std::string {
    run.operands.branch_log = TensorIndex{index};
    auto outputs = run(pass, floats(counted(2 * kWidth)));
    if (!outputs) return outputs.error().message();
    return fmt::format("{::#04x}", values_of<uint8_t>(outputs->branch_log_output->buffer));
  };
  // As many codes as elements: taken as they are.
  EXPECT_EQ(log_of(0), "[0x10, 0x73, 0xf8, 0x09, 0x11, 0x11, 0x33, 0x77]");
  // The codes of one row repeat along the leading axis.
  EXPECT_EQ(log_of(1), "[0x10, 0x73, 0xf8, 0x09, 0x10, 0x73, 0xf8, 0x09]");
  EXPECT_EQ(log_of(2), "branch log broadcast: tail shape of exec_id/branch_log should be equal");
  EXPECT_EQ(log_of(3), "exec_ids.shape.volume() % branch_log.shape.volume() (1) != 0 (0)");
  EXPECT_EQ(log_of(7), "no tensor exists for 7");
  run.operands.branch_log.reset();
  EXPECT_EQ(run.error(pass, floats(counted(2 * kWidth))), "branch log should exist in `GenBranch::WithLog` mode");
}

TEST(VePassOperands, AlignedLoadsAndRefusals) {
  PassRun run;
  // Counting starts at 0 here, so element k holds the value k and a result shows directly which
  // element was loaded.
  run.map.insert(TensorIndex{4}, tensor<float>(lanes(kWidth), ElementKind::Float32, counted(kWidth, 0)));
  // A VRF id is a place in this list, and the list entry is the index used in the map: id 0 leads
  // to index 4 and from there to the tensor.
  const std::vector<TensorIndex> vrfs{TensorIndex{4}};
  run.operands.vrfs = vrfs;
  // Elements 2 and 5 are selected (branch 1 by value), and take the values 2 and 5.
  VePass pass = pass_of({node(op::Binary{B::AddF, {0, 1}},
                              {{npu_ir::branch_operand::Load{npu_ir::ve_rhs_id::Vrf{npu_ir::VrfId{0}}, std::nullopt},
                                std::nullopt, npu_ir::id_set::ValidBranch{{npu_ir::BranchId{1}}}}})});
  namespace bc = vector_ops_common::branch_condition;
  // A value of 100 meets both declarations and takes branch 1, the one listed first. The second
  // condition catches everything else as branch 0, which the node does not select.
  pass.gen_branch =
      npu_ir::gen_branch::WithBranchDecls{{{{1, bc::GreaterOrEqual{PassOperand::f32(100.0F)}}, {0, bc::True{}}}}};
  const std::vector<uint32_t> input = floats({0, 0, 100, 0, 0, 100, 0, 0});
  // The load is aligned: a selected element takes the operand value at its own place, 100 + 2 and
  // 100 + 5. Unselected values are skipped, not handed to the next selected element.
  EXPECT_EQ(run.words(pass, input), floats({0, 0, 102, 0, 0, 105, 0, 0}));
  // An id the map lacks.
  const VePass scalar = pass_of({node(
      op::Binary{B::AddF, {0, 1}}, {always(npu_ir::branch_operand::Load{
                                       npu_ir::ve_rhs_id::ScalarRegSram{npu_ir::ScalarRegSramId{0}}, std::nullopt})})});
  EXPECT_EQ(run.error(scalar), "no element exists for ScalarSramId(0)");
  // A missing VRF index fails before any node runs.
  const std::vector<TensorIndex> missing{TensorIndex{4}, TensorIndex{9}};
  // Index 9 is not in the map. The pass run on it has no nodes at all, so a listed VRF is resolved
  // even when nothing loads it.
  run.operands.vrfs = missing;
  EXPECT_EQ(run.error(pass_of({})), "no tensor exists for 9");
}

// A loaded operand reshaped to a longer slice is padded with zeros, to a shorter one cut, element
// by element; to a slice of no element it keeps nothing, which the layout of the main words then
// refuses.
TEST(VePassOperands, ReshapedLoadsArePaddedOrCut) {
  PassRun run;
  run.map.insert(TensorIndex{4}, tensor<float>(lanes(4), ElementKind::Float32, counted(4, 1)));
  run.map.insert(TensorIndex{5}, tensor<float>(lanes(2 * kWidth), ElementKind::Float32, counted(2 * kWidth, 1)));
  std::vector<TensorIndex> vrfs;
  // Runs one load of the chosen tensor reshaped to t lanes and returns the floats as text, or the
  // error message when the run is refused.
  const auto reshaped = [&](uint64_t index, uint64_t t) {
    vrfs = {TensorIndex{index}};
    run.operands.vrfs = vrfs;
    // Position [1, 1] adds the operand to itself, so the output is the loaded slice doubled and
    // the main words play no part.
    const VePass pass = pass_of({node(op::Binary{B::AddF, {1, 1}},
                                      {always(npu_ir::branch_operand::Load{npu_ir::ve_rhs_id::Vrf{npu_ir::VrfId{0}},
                                                                           lanes(t)})})});
    auto outputs = run(pass, floats(std::vector<float>(kWidth, 0.0F)));
    if (!outputs) return outputs.error().message();
    return fmt::format("{}", values_of<float>(outputs->main_output->buffer));
  };
  // The tensor holds 1 to 4; stretched to 8 lanes it becomes 1, 2, 3, 4, 0, 0, 0, 0 and is then
  // doubled.
  EXPECT_EQ(reshaped(4, kWidth), "[2, 4, 6, 8, 0, 0, 0, 0]");
  EXPECT_EQ(reshaped(5, kWidth), "[2, 4, 6, 8, 10, 12, 14, 16]");
  for (const uint64_t index : {4, 5}) EXPECT_NE(reshaped(index, 0).find("info_size(0)"), std::string::npos);
  // 16-bit elements are padded as elements, then read as raw words, two elements a word.
  run.map.insert(TensorIndex{6}, tensor<uint16_t>(lanes(4), ElementKind::RawInt16, {1, 2, 3, 4}));
  const std::vector<TensorIndex> srams{TensorIndex{6}};
  run.operands.scalar_reg_srams = srams;
  // Since x | x is x, the output is the loaded operand bit for bit, which makes the packing of its
  // elements visible.
  const VePass halves = pass_of(
      {node(op::Binary{B::BitOrI, {1, 1}},
            {always(npu_ir::branch_operand::Load{npu_ir::ve_rhs_id::ScalarRegSram{npu_ir::ScalarRegSramId{0}},
                                                 lanes(kWidth)})})});
  // Eight 16-bit lanes fill four words, two of data and two of padding. The first element of a
  // pair goes to the low half, so 1 and 2 become 0x00020001. The last four result words are zero
  // as well.
  EXPECT_EQ(run.words(halves, std::vector<uint32_t>(kWidth)),
            (std::vector<uint32_t>{0x00020001, 0x00040003, 0, 0, 0, 0, 0, 0}));
}

TEST(VePassStep, CacheLayoutAndBranchLogVolumeAreCheckedFirst) {
  PassRun run;
  VePass half = pass_of({});
  // Sets the cache shape without the element type; the two are accepted only together.
  half.cache_shape = lanes(kWidth);
  EXPECT_EQ(run.error(half), "both cache shape and cache element type should be set");
  // This pass has other grounds for refusal: the log mode set below has no log bound, and the
  // second node has an ALU number beyond the 31 refused in another test. Getting the shape message
  // shows that the volume check comes before both.
  VePass shrinking = pass_of({node(op::Filter{true, false}, {always()}), node(op::WriteVrf{}, {}, 99)});
  shrinking.gen_branch = npu_ir::gen_branch::WithLog{};
  shrinking.output_shape = lanes(kWidth / 2);
  EXPECT_EQ(
      run.error(shrinking),
      "TODO : VePass branch log calculation when shape changes (possibly Split/Concat, LocalReduce, Filter, ...)");
}

TEST(VePassNodes, ACachedReadBeforeItsWriteRunsAgain) {
  PassRun run;
  // Node 0 adds the cache (zeros the first time), node 1 doubles, node 2 writes the cache: the
  // run goes back to node 0 with the cache holding the doubled input.
  const VePass pass = pass_of({node(op::Binary{B::AddF, {0, 1}}, {always(npu_ir::branch_operand::Cached{})}),
                               node(op::Binary{B::AddF, {0, 0}}, {always(constant(0.0F))}), node(op::WriteCache{})});
  // x + 2x = 3x, then doubled: 6x.
  EXPECT_EQ(run.words(pass, floats(std::vector<float>(kWidth, 1.0F))), floats(std::vector<float>(kWidth, 6.0F)));
}

TEST(VePassNodes, AFilterKeepsTheSelectedWordsThenZeros) {
  PassRun run;
  // Elements 1, 4 and 6 take branch 1 by value.
  namespace bc = vector_ops_common::branch_condition;
  VePass by_value = pass_of({node(op::Filter{false, false},
                                  {{std::nullopt, std::nullopt, npu_ir::id_set::ValidBranch{{npu_ir::BranchId{1}}}}})});
  by_value.gen_branch =
      npu_ir::gen_branch::WithBranchDecls{{{{1, bc::GreaterOrEqual{PassOperand::f32(10.0F)}}, {0, bc::True{}}}}};
  const std::vector<uint32_t> input = floats({1, 11, 2, 3, 14, 5, 16, 7});
  // Kept words close up at the front in their original order, and the slice keeps its length of 8
  // with zeros behind them.
  EXPECT_EQ(run.words(by_value, input), floats({11, 14, 16, 0, 0, 0, 0, 0}));
  // A reducing filter of the counted groups drops the group axis: 3 words kept of a slice of
  // 8, then zeros up to the access width.
  VePass reducing =
      pass_of({node(op::Filter{true, false}, {{std::nullopt, std::nullopt, npu_ir::id_set::ValidBitmap{0b00000111}}})});
  // Elements 0 to 3 form group zero and 4 to 7 group one.
  reducing.aug_branch = npu_ir::aug_branch::WithCount{4};
  // Bits 0 to 2 of the bitmap keep elements 0, 1 and 2. The same places in the second group,
  // holding 14, 5 and 16, are not kept.
  EXPECT_EQ(run.words(reducing, input), floats({1, 11, 2, 0, 0, 0, 0, 0}));
  // The bitmap reaches bit 8 on a slice of 16 lanes of a 16-wide access.
  npu_config::Config wide = one_slice_config();
  wide.ve_max_access_width = 16;
  // Declared after run and its own override, so it is destroyed first and the two unwind in
  // reverse order.
  npu_config::testing::ScopedConfigOverride sixteen(wide);
  VePass long_slice = reducing;
  long_slice.input_shape = lanes(16);
  long_slice.aug_branch = npu_ir::aug_branch::WithNone{};
  long_slice.nodes[0].pass_op = op::Filter{false, false};
  // A bit index past the bitmap is a panic and not an error result, so it is caught through
  // panic_message.
  EXPECT_EQ(base::testing::panic_message([&] { (void)run(long_slice, floats(counted(16))); }), "invalid bit index");
}

// A filter that pads a slice of 12 lanes to 16 words leaves 12 codes: later nodes stop at the
// last element with a code.
TEST(VePassNodes, NodesAfterAGrowingFilterStopAtTheLastCode) {
  // Never called here; it is present for the configuration override it holds while the state is
  // built and run by hand.
  PassRun run;
  VePassFrame frame;
  // Twelve lanes is not a multiple of the width, so the filter, which keeps all twelve, has to
  // grow the slice to the next multiple, 16.
  frame.main = tensor<float>(lanes(12), ElementKind::Float32, counted(12));
  VePassState state = new_ve_pass_state(std::move(frame), {}, false, std::nullopt, std::nullopt, false, false).value();
  const std::vector<VePassNode> nodes{node(op::Filter{false, false}, {always()}),
                                      node(op::Binary{B::AddF, {0, 1}}, {always(constant(1.0F))})};
  ASSERT_TRUE(run_ve_pass(state, npu_ir::gen_branch::WithNone{}, npu_ir::aug_branch::WithNone{}, std::nullopt, nodes));
  std::vector<uint32_t> expected = floats(counted(12, 2));
  // The last four words must be 0. If the addition ran over the padding they would hold 1.0.
  expected.resize(16, 0);
  EXPECT_EQ(values_of<uint32_t>(state.frame.main.buffer), expected);
}

TEST(VePassNodes, SplitKeepsHalfTheLanesAndConcatPadsThemBack) {
  PassRun run;
  using vector_ops_common::BufferingMode;
  const VePass halves = pass_of({node(op::Split{BufferingMode::Bypass}), node(op::Concat{BufferingMode::Bypass})});
  // The split keeps lanes 0 to 3 and the concat returns to 8 lanes by adding zeros; the values 5
  // to 8 are lost.
  EXPECT_EQ(run.words(halves, floats(counted(kWidth))), floats({1, 2, 3, 4, 0, 0, 0, 0}));
  // With the no-op flag neither moves data: the split only relabels, and the concat meets as
  // many words as its output has.
  VePass noop = halves;
  noop.is_split_concat_noop = true;
  EXPECT_EQ(run.words(noop, floats(counted(kWidth))), floats(counted(kWidth)));
}

TEST(VePassNodes, LocalReduceFoldsTheReduceAxes) {
  PassRun run;
  const auto reduce = [](std::vector<vector_ops_common::LocalReduceOp> ops, bool store) {
    VePass pass;
    pass.input_shape = MultiShape::from_class_axes(
        {{npu_ir_common::AxisClass::InSlice, {labelled_axis("h", 2), labelled_axis("w", kWidth)}}});
    pass.input_element_type = ElementKind::Float32;
    pass.nodes = {node(op::LocalReduce{
        std::move(ops), {npu_ir_common::AxisTagLabel::owned("h")}, store, vector_ops_common::StoreMode::Blocking})};
    return pass;
  };
  std::vector<float> input = counted(2 * kWidth);
  // Row h = 1 holds 9 to 16 and exceeds row 0 everywhere. This one larger value in row 0 makes the
  // result differ from a plain copy of the last row.
  input[3] = 100;
  auto outputs = run(reduce({vector_ops_common::LocalReduceOp::LocalReduceMaxF}, false), floats(input));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
  EXPECT_EQ(values_of<uint32_t>(outputs->main_output->buffer), floats({9, 10, 11, 100, 13, 14, 15, 16}));
  // A storing reduction leaves no main output; with two operations it stops the run.
  auto stored = run(reduce({vector_ops_common::LocalReduceOp::LocalReduceMaxF}, true), floats(input));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The run itself succeeds, so callers have to test for a main output before reading it.
  EXPECT_FALSE(stored->main_output);
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)run(reduce({vector_ops_common::LocalReduceOp::LocalReduceMaxF,
                                vector_ops_common::LocalReduceOp::LocalReduceMinF},
                               true),
                        floats(input));
            }),
            "not yet implemented");
}

TEST(VePassNodes, GlobalReduceGivesEveryGroupOfSlicesItsSum) {
  npu_config::Config config = one_slice_config();
  config.num_slices = 2;
  npu_config::testing::ScopedConfigOverride two_slices(config);
  // Calls the step directly because PassRun lays its input out as a flat row, while this input
  // needs the partitioning axis that spreads it over the slices.
  const auto run_global = [](bool broadcast) {
    VePass pass;
    pass.input_shape = MultiShape::from_class_axes({{npu_ir_common::AxisClass::Partitioning, {labelled_axis("p", 2)}},
                                                    {npu_ir_common::AxisClass::InSlice, {labelled_axis("w", kWidth)}}});
    pass.input_element_type = ElementKind::Float32;
    pass.nodes = {node(op::GlobalReduce{vector_ops_common::GlobalReduceOp::GlobalReduceAddF, 2, broadcast})};
    TensorLike input = tensor<float>(pass.input_shape, ElementKind::Float32, counted(2 * kWidth));
    const npu_ir_common::TensorLikeMap map;
    const auto source = [&](TensorIndex index) { return map.get(index); };
    return ve_pass_command_step(pass, source, {}, input, false);
  };
  auto outputs = run_global(true);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
  std::vector<float> sums;
  // Slice 0 holds k + 1 and slice 1 holds k + 1 + kWidth at lane k, so the sum is 2k + 2 + kWidth:
  // 1 + 9 = 10 at lane 0. With broadcast on, both slices receive it, hence the outer loop.
  for (int s = 0; s < 2; ++s)
    for (uint32_t k = 0; k < kWidth; ++k) sums.push_back(static_cast<float>(2 * k + 2 + kWidth));
  EXPECT_EQ(values_of<uint32_t>(outputs->main_output->buffer), floats(sums));
  EXPECT_EQ(base::testing::panic_message([&] { (void)run_global(false); }), "not yet implemented");
}

TEST(VePassNodes, GlobalReduceRefusesARatioThatDoesNotGroupTheSlices) {
  // Covers a slice count that is not a multiple of the group size (3 by 2) and groups larger than
  // the whole set of slices (2 by 4 and 3 by 4).
  for (const auto& [slices, ratio] : {std::pair<uint32_t, uint64_t>{3, 2}, {2, 4}, {3, 4}}) {
    npu_config::Config config = one_slice_config();
    config.num_slices = slices;
    // Lives for one iteration, so each pair runs under its own slice count.
    npu_config::testing::ScopedConfigOverride configured(config);
    VePass pass;
    pass.input_shape =
        MultiShape::from_class_axes({{npu_ir_common::AxisClass::Partitioning, {labelled_axis("p", slices)}},
                                     {npu_ir_common::AxisClass::InSlice, {labelled_axis("w", kWidth)}}});
    pass.input_element_type = ElementKind::Float32;
    pass.nodes = {node(op::GlobalReduce{vector_ops_common::GlobalReduceOp::GlobalReduceAddF, ratio, true})};
    const TensorLike input = tensor<float>(pass.input_shape, ElementKind::Float32, counted(slices * kWidth));
    const npu_ir_common::TensorLikeMap map;
    const auto source = [&](TensorIndex index) { return map.get(index); };
    const auto outputs = ve_pass_command_step(pass, source, {}, input, false);
    ASSERT_FALSE(outputs.has_value()) << slices << " slices by " << ratio;
    EXPECT_EQ(
        outputs.error().message(),
        fmt::format("global reduce over {} slices in groups of {}: the groups do not cover the slices", slices, ratio));
  }
}

TEST(VePassOperands, CompactedCacheReadsAndBf16Operands) {
  PassRun run;
  // The cache holds 10, 11, ...; a filtered read pairs the selected elements 2 and 5 with the
  // cache's first two values.
  namespace bc = vector_ops_common::branch_condition;
  VePass pass =
      pass_of({node(op::WriteCache{}),
               node(op::Binary{B::AddF, {1, 1}}, {{npu_ir::branch_operand::Cached{npu_ir::GroupId{0}}, std::nullopt,
                                                   npu_ir::id_set::ValidBranch{{npu_ir::BranchId{1}}}}})});
  pass.gen_branch =
      npu_ir::gen_branch::WithBranchDecls{{{{1, bc::GreaterOrEqual{PassOperand::f32(100.0F)}}, {0, bc::True{}}}}};
  // Position [1, 1] doubles the cached value and drops the main word: element 2 gets 10 + 10 = 20
  // and element 5 gets 11 + 11 = 22. An aligned read would give 200 and 210.
  EXPECT_EQ(run.words(pass, floats({10, 11, 100, 13, 14, 105, 16, 17})), floats({10, 11, 20, 13, 14, 22, 16, 17}));
  // The same through a cache layout: the filtered read lays the data out by the cache shape.
  pass.cache_shape = lanes(kWidth);
  pass.cache_element_type = ElementKind::Float32;
  EXPECT_EQ(run.words(pass, floats({10, 11, 100, 13, 14, 105, 16, 17})), floats({10, 11, 20, 13, 14, 22, 16, 17}));

  // A bf16 operand: widened from the VRF on the morvanth-s configuration only, raw words from
  // the scalar-register SRAM (two values a word, the stream ending with the operand's bytes).
  run.map.insert(TensorIndex{0},
                 tensor<uint16_t>(lanes(2 * kWidth), ElementKind::Bfloat16, std::vector<uint16_t>(2 * kWidth, 0x3F80)));
  // The same tensor is bound as VRF 0 and as scalar-register SRAM 0, so the two loads differ only
  // in the path they take.
  const std::vector<TensorIndex> zero{TensorIndex{0}};
  run.operands.vrfs = zero;
  run.operands.scalar_reg_srams = zero;
  const auto load = [](npu_ir::VeRhsId id) {
    return pass_of(
        {node(op::Binary{B::BitOrI, {1, 1}}, {always(npu_ir::branch_operand::Load{std::move(id), std::nullopt})})});
  };
  EXPECT_EQ(
      run.words(load(npu_ir::ve_rhs_id::ScalarRegSram{npu_ir::ScalarRegSramId{0}}), std::vector<uint32_t>(kWidth)),
      (std::vector<uint32_t>{0x3F803F80, 0x3F803F80, 0x3F803F80, 0x3F803F80, 0, 0, 0, 0}));
  // Read while the override held by run is in force, so the expected outcome follows the
  // configuration the pass actually runs under.
  const bool morvanth_s = npu_config::global_config().is_morvanth_s().value();
  EXPECT_EQ(run.error(load(npu_ir::ve_rhs_id::Vrf{npu_ir::VrfId{0}})),
            morvanth_s ? "ok" : "bf16 vrf rhs tensor allowed for morvanth-s only");
}

}  // namespace
}  // namespace npu_executor_common
