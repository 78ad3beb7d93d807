// The vector-engine operators through the dispatch (read from their stored form, run into a
// tensor map), their refusals, the masks of the pass operator's operands, the lane reduction of
// a LocalReduce and the write-back of a pass result.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tests/ve_pass_fixtures.h"
#include "npu-executor-common/ve_pass/lane_reduction.h"
#include "npu-executor-common/ve_pass/low_level_vector_ops.h"
#include "npu-executor-common/ve_pass/operand_mask.h"
#include "npu-executor-common/ve_pass/write_back.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "tensor_kernel_records.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using vector_ops_common::LocalReduceOp;

// The axis size 8 must agree with kVeWidth. The text goes into pass_json as an argument, so its
// braces stand single; those in the format strings below are doubled.
constexpr std::string_view kLanesJson =
    R"({"shape": [["InSlice", [{"Axis": {"kind": "Orig", "axis": {"tag": {"LabelStride": {"label": {"inner": "w"},
        "stride": 1}}, "offset": 0, "size": 8}, "aliases": []}}]]], "packing": {"map": []}, "tail_alignment": 8,
        "calculation_buffer_config": "NoConfig"})";

// A pass over the eight lanes whose nodes are `nodes`.
std::string pass_json(std::string_view nodes, std::string_view input_type = "Float32") {
  // The arguments are numbered because the input type, the last one, is used before the nodes.
  // `nodes` is the inside of a JSON list, so several nodes must come separated by commas.
  return fmt::format(R"({{"input_shape": {0}, "input_element_type": "{2}", "rhs_shapes": [], "branch_log_shape": null,
      "cache_shape": null, "cache_element_type": null, "cache_size_in_8way": null, "original_shape": null,
      "output_shape": null, "output_element_type": null, "nodes": [{1}], "gen_branch": "WithNone",
      "aug_branch": "WithNone", "write_log": false, "is_split_concat_noop": false, "num_branch_ids": 1,
      "is_valid_count_simulated_by_branch": false, "cache_write_back_option": "WriteBack"}})",
                     kLanesJson, nodes, input_type);
}

// Wraps comma-separated pass contexts into one operator. The number of inputs is fixed at 1, so
// `inputs` has to name a single tensor; an empty `contexts` gives an operator without passes.
std::string ve_pass_ops(std::string_view inputs, uint64_t output, std::string_view contexts,
                        std::string_view masks = "[]") {
  return fmt::format(R"({{"LowLevelVePassOps": {{"inputs": {}, "output": {}, "inner": {{"num_inputs": 1,
      "pass_contexts": [{}], "mask_operands": {}}}, "execution_context": "Sub"}}}})",
                     inputs, output, contexts, masks);
}

// The source masked to its first `valid` lanes of w.
std::string lane_mask(std::string_view source, uint64_t valid) {
  // A pair of the operand source and its valid sizes. The label and stride must match the axis in
  // kLanesJson for the size to apply to it.
  return fmt::format(R"([{}, {{"inner": [{{"tag": {{"LabelStride": {{"label": {{"inner": "w"}}, "stride": 1}}}},
      "size": {}}}]}}])",
                     source, valid);
}

// `lhs` is the pass's main operand, and the two lists hold its right-hand operands. A load of VRF
// id 0 in a node refers to the first entry of `vrfs`, so kAddVrf needs that list to be filled.
std::string context(std::string_view pass, std::string_view lhs, std::string_view vrfs = "[]",
                    std::string_view scalar_reg_srams = "[]") {
  return fmt::format(R"({{"ve_pass": {}, "lhs": {}, "rhs_map": {{"vrfs": {}, "scalar_reg_srams": {}}},
      "branch_log": null, "interleaving_group_0_operand": null, "input_shape": null, "output_shape": null}})",
                     pass, lhs, vrfs, scalar_reg_srams);
}

// Adds a constant to every lane; 0x3f800000 is the word of 1.0F.
constexpr std::string_view kAddConst = R"({"alu_id": 6, "pass_op": {"Binary": {"op": "AddF", "position": [0, 1]}},
    "branches": [{"operand": {"Const": {"v": {"PoF32": {"v": "0x3f800000"}}}}, "operand2": null,
    "valid_branch_ids": "ValidAlways"}]})";
// Adds the first VRF operand of the context lane by lane, where kAddConst adds a constant.
constexpr std::string_view kAddVrf = R"({"alu_id": 6, "pass_op": {"Binary": {"op": "AddF", "position": [0, 1]}},
    "branches": [{"operand": {"Load": {"id": {"Vrf": {"id": 0}}, "reshape_as": null}}, "operand2": null,
    "valid_branch_ids": "ValidAlways"}]})";

TensorLike lane_floats(std::vector<float> values) {
  // Read before the call because the order in which arguments are evaluated is not fixed: the move
  // could empty the vector before its size is taken.
  const size_t length = values.size();
  return tensor<float>(lanes(length), ElementKind::Float32, std::move(values));
}

// The vector-ops programs work on placed shapes: a buffer shape of a tail of n lanes.
npu_ir_common::Shape tagged_lanes(uint64_t n) {
  return npu_ir_common::BufferShape{{}, {}, {}, {}, npu_ir_common::TaggedShape{{tagged_axis("w", n)}}, 1};
}
TensorLike tagged_floats(std::vector<float> values) {
  const size_t length = values.size();
  return tensor<float>(tagged_lanes(length), ElementKind::Float32, std::move(values));
}

// One operator run: the tensors are stored under their positions, the operator is run, and the
// tensor at `output` is compared.
struct Case {
  std::string json;
  std::vector<TensorLike> tensors;  // under indices 0, 1, ...
  uint64_t output;
  // Kept as words so that float and integer outputs share one table.
  std::vector<uint32_t> expected;
};

TEST(VeOperatorsDispatch, EachKindWritesItsOutput) {
  // The passes need the eight-lane, one-slice setting while they run; the override lasts for the
  // whole test.
  npu_config::testing::ScopedConfigOverride config(one_slice_config());
  const std::vector<float> ramp = counted(kVeWidth);
  std::vector<uint32_t> plus_one;
  std::vector<uint32_t> doubled_plus_one;
  for (const float v : ramp) {
    plus_one.push_back(bits(v + 1));
    // Pass 0 gives v + 1 and pass 1 adds the input v to it. The sum is computed in the same float
    // type as the lanes, so the words can be compared exactly.
    doubled_plus_one.push_back(bits(v + v + 1));
  }
  // The input serves twice: as the main operand of pass 0 and as the VRF operand of pass 1, whose
  // main operand is the result of pass 0.
  const std::string two_passes = context(pass_json(kAddConst), R"({"External": 0})") + "," +
                                 context(pass_json(kAddVrf), R"({"Internal": 0})", R"([{"External": 0}])");
  // Lanes 5.. of a masked operand read zero.
  std::vector<uint32_t> masked_doubled_plus_one;
  // Past lane 4 both reads of the input give 0, which leaves 0 + 1 + 0 = 1. If just one of the
  // passes saw the mask, the input would still show up in those lanes.
  for (size_t k = 0; k < ramp.size(); ++k) masked_doubled_plus_one.push_back(bits(k < 5 ? ramp[k] + ramp[k] + 1 : 1));
  std::vector<uint32_t> masked_plus_two;
  // Here the mask falls between the passes: lanes 0 to 4 hold v + 1 and gain another 1, while the
  // other lanes are cleared and end as 0 + 1 = 1.
  for (size_t k = 0; k < ramp.size(); ++k) masked_plus_two.push_back(bits(k < 5 ? ramp[k] + 2 : 1));
  // The output tensor is in the map beforehand with zeros, so a case whose operator wrote nothing
  // would not reach its expected words.
  const Case cases[] = {
      {ve_pass_ops("[0]", 1, context(pass_json(kAddConst), R"({"External": 0})")),
       {lane_floats(ramp), lane_floats(std::vector<float>(kVeWidth))},
       1,
       plus_one},
      // Pass 1 adds the input (a VRF operand held in SRAM) to pass 0's result.
      {ve_pass_ops("[0]", 1, two_passes),
       {lane_floats(ramp), lane_floats(std::vector<float>(kVeWidth))},
       1,
       doubled_plus_one},
      // The masked input is read by both passes, as the main operand and as a VRF operand.
      {ve_pass_ops("[0]", 1, two_passes, "[" + lane_mask(R"({"External": 0})", 5) + "]"),
       {lane_floats(ramp), lane_floats(std::vector<float>(kVeWidth))},
       1,
       masked_doubled_plus_one},
      // Pass 0's result is masked as it is stored, before pass 1 reads it.
      {ve_pass_ops("[0]", 1,
                   context(pass_json(kAddConst), R"({"External": 0})") + "," +
                       context(pass_json(kAddConst), R"({"Internal": 0})"),
                   "[" + lane_mask(R"({"Internal": 0})", 5) + "]"),
       {lane_floats(ramp), lane_floats(std::vector<float>(kVeWidth))},
       1,
       masked_plus_two},
      // The last pass's result is not masked.
      {ve_pass_ops("[0]", 1, context(pass_json(kAddConst), R"({"External": 0})"),
                   "[" + lane_mask(R"({"Internal": 0})", 5) + "]"),
       {lane_floats(ramp), lane_floats(std::vector<float>(kVeWidth))},
       1,
       plus_one},
      {R"({"LowLevelVectorOps": {"inputs": [0, 1], "output": 2, "inner": {"inputs": [0, 1], "insts": [{"def": 2,
          "source": "", "expr": {"Binary": {"operator": "AddF", "lhs": {"Tensor": 0}, "rhs": {"Tensor": 1}}}}]}}})",
       {tagged_floats(ramp), tagged_floats(ramp), tagged_floats(std::vector<float>(kVeWidth))},
       2,
       [&] {
         std::vector<uint32_t> twice;
         for (const float v : ramp) twice.push_back(bits(v + v));
         return twice;
       }()},
      // Integer inputs keep their placed shape: bytes and words less their zero points (none).
      {R"({"LowLevelVectorOps": {"inputs": [0, 1], "output": 2, "inner": {"inputs": [0, 1], "insts": [{"def": 2,
          "source": "", "expr": {"Binary": {"operator": "AddFxp", "lhs": {"Tensor": 0}, "rhs": {"Tensor": 1}}}}]}}})",
       {tensor<int8_t>(tagged_lanes(3), ElementKind::RawInt8, {1, -2, 3}),
        tensor<int32_t>(tagged_lanes(3), ElementKind::RawInt32, {10, 20, -30}),
        tensor<int32_t>(tagged_lanes(3), ElementKind::RawInt32, {0, 0, 0})},
       2,
       {11, 18, static_cast<uint32_t>(-27)}},
      // The instruction reads input 1 first: the lhs still goes first.
      {R"({"LowLevelBinaryOp": {"lhs": 0, "rhs": 1, "vrfs": [], "output": 2,
          "lhs_pre_process": {"inputs": [], "insts": []}, "rhs_pre_process": {"inputs": [], "insts": []},
          "bin_op": {"def": 2, "source": "", "expr": {"Binary": {"operator": "SubF", "lhs": {"Tensor": 1},
            "rhs": {"Tensor": 0}}}}, "post_process": {"inputs": [], "insts": []}}})",
       {tagged_floats({10, 20}), tensor<uint16_t>(tagged_lanes(2), ElementKind::Float16, {0x3C00, 0x4000}),
        tagged_floats({0, 0})},
       2,
       {bits(9), bits(18)}},
  };
  for (const Case& c : cases) {
    // Each case gets its own map, so an output written by one case cannot feed the next.
    TensorLikeMap map;
    for (size_t i = 0; i < c.tensors.size(); ++i) map.insert(TensorIndex{i}, c.tensors[i]);
    // The call reports success or an error; the computed values are then read from the map under
    // the output index.
    const auto stored = calculate_into_tensor_map(op(c.json), map);
    ASSERT_TRUE(stored.has_value()) << c.json << "\n" << stored.error().message();
    // Traced for the last case: the second tensor holds the f16 values 1 and 2, so the differences
    // are 10 - 1 = 9 and 20 - 2 = 18. Following the instruction's own operand order would give -9
    // and -18.
    EXPECT_EQ(values_of<uint32_t>(map.index(TensorIndex{c.output}).buffer), c.expected) << c.json;
  }
}

// Runs an operator that is expected to be refused and returns its error message, or "ok" if it
// gave a buffer. A panic is not turned into a message here; the caller has to catch it with
// panic_message.
std::string failure(std::string_view json, std::vector<TensorLike> tensors) {
  npu_config::testing::ScopedConfigOverride config(one_slice_config());
  TensorLikeMap map;
  for (size_t i = 0; i < tensors.size(); ++i) map.insert(TensorIndex{i}, std::move(tensors[i]));
  // Calls the inner calculation, which hands back the buffer instead of storing it in the map.
  const auto buffer = calculate_inner(option(json), map);
  return buffer ? "ok" : buffer.error().message();
}

TEST(VeOperatorsDispatch, Refusals) {
  const std::vector<float> ramp = counted(kVeWidth);
  // A scalar-register SRAM operand held in VRF.
  TensorLike in_vrf = lane_floats(ramp);
  // The scalar-register list takes operands in SRAM. The opposite mismatch, an SRAM operand in the
  // VRF list, is accepted and copied, as the two-pass cases above show.
  in_vrf.buffer_type = npu_ir_common::BufferType::Vrf;
  EXPECT_EQ(
      failure(ve_pass_ops("[0]", 1, context(pass_json(kAddVrf), R"({"External": 0})", "[]", R"([{"External": 0}])")),
              {in_vrf, lane_floats(ramp)}),
      "Other types of rhs is not considered.");
  // Without passes nothing is computed for output 1, and the tensor the map holds under 1 does not
  // count as a result. With output 0, the input's own index, the same empty operator succeeds, as
  // checked below.
  EXPECT_EQ(failure(ve_pass_ops("[0]", 1, ""), {lane_floats(ramp), lane_floats(ramp)}), "no element exists for 1");
  // A masked operand needs a multi-part form; the mask is made before any pass runs.
  EXPECT_EQ(failure(ve_pass_ops("[0]", 1, context(pass_json(kAddVrf), R"({"External": 0})"),
                                "[" + lane_mask(R"({"External": 0})", 5) + "]"),
                    {tensor<float>(npu_ir_common::WrappedScalarShape{}, ElementKind::Float32, {1}), lane_floats(ramp)}),
            "failed to get MultiShape");
  EXPECT_EQ(failure(ve_pass_ops("[0]", 0, ""), {lane_floats(ramp)}), "ok");
  // The input list is empty here as well, so this also fixes the order of the checks: the output
  // tensor is looked up before the inputs are counted.
  EXPECT_EQ(failure(R"({"LowLevelVectorOps": {"inputs": [], "output": 5, "inner": {"inputs": [], "insts": []}}})",
                    {f32({2})}),
            "no tensor exists for 5");
  EXPECT_EQ(failure(R"({"LowLevelVectorOps": {"inputs": [], "output": 0, "inner": {"inputs": [], "insts": []}}})",
                    {f32({2})}),
            "at least 1 input should be exist");
  // This case panics where the ones above return an error, so it has to run inside panic_message.
  EXPECT_EQ(base::testing::panic_message([] {
              (void)failure(R"({"LowLevelVectorOps": {"inputs": [0], "output": 0, "inner": {"inputs": [0],
                  "insts": []}}})",
                            {tensor<uint16_t>(dims({2}), ElementKind::Float16, {0, 0})});
            }),
            "not yet implemented: not implemented");
  // An element type the preparation does not handle comes back as an error, not a panic.
  EXPECT_EQ(prepare_binary_op_input(tensor<double>(dims({1}), ElementKind::Float64, {1.0})).error().message(),
            "unsupported type: f64");
}

// A quantized operand of the binary operation keeps the numbers it stands for: its Int32 takes
// the scales with zero point 0, so the values lose their zero points (per axis where quantized).
TEST(VeOperatorsDispatch, BinaryOperandsLoseTheirZeroPoints) {
  using npu_ir_common::ElementType;
  // Builds a quantized type from one real range for the whole tensor. The ranges used below are as
  // wide as their code range, 255 or 15, so the scale is 1 and the zero point is a whole number.
  const auto range_type = [](ElementKind kind, double min, double max) {
    npu_ir_common::QuantizationInfo info;
    info.quantization_parameters = {{min, max}};
    return ElementType(kind, std::move(info));
  };
  npu_ir_common::QuantizationInfo per_column;
  // Along axis 1 the first column has zero point 0 and the second 1, because code -128 stands for
  // -129 there. The values 20 and 40 of the second column become 19 and 39, while 10 and 30 stay.
  per_column.quantization_parameters = {{-128.0, 127.0}, {-129.0, 126.0}};
  per_column.axes = {npu_ir_common::AxisIndex{1}};
  struct Case {
    TensorLike operand;
    std::vector<int32_t> values;
  };
  // For the others: zero point 3 turns 10, -5, 3 into 7, -8, 0. The uint8 range from -1 has zero
  // point 1, so 0 gives -1 and 255 gives 254. The byte 0x21 holds the 4-bit codes 1 and 2, which
  // give 0 and 1.
  const std::vector<Case> cases = {
      {tensor(dims({3}), ElementType::int8_with_zero_point_and_scale(3, 0.5).value(), std::vector<int8_t>{10, -5, 3}),
       {7, -8, 0}},
      {tensor(dims({2, 2}), ElementType(ElementKind::Int8, per_column), std::vector<int8_t>{10, 20, 30, 40}),
       {10, 19, 30, 39}},
      {tensor(dims({2}), range_type(ElementKind::Uint8, -1, 254), std::vector<uint8_t>{0, 255}), {-1, 254}},
      // Two 4-bit values a byte, the low one first; zero point 1.
      {tensor(dims({2}), range_type(ElementKind::Int4, -9, 6), std::vector<uint8_t>{0x21}), {0, 1}},
  };
  for (const Case& c : cases) {
    const auto prepared = prepare_binary_op_input(c.operand);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    EXPECT_EQ(prepared->element_type.kind(), ElementKind::Int32);
    // The scales must survive the change to Int32: codes less their zero points stand for the same
    // numbers only under the same scale.
    EXPECT_EQ(prepared->element_type.scales(), c.operand.element_type.scales());
    EXPECT_EQ(values_of<int32_t>(prepared->buffer), c.values) << fmt::format("{}", c.operand.element_type);
  }
}

TEST(VeLaneReduction, GroupsThenIdentities) {
  npu_config::testing::ScopedConfigOverride config(one_slice_config());
  // One flag per lane, 1 for a valid one. The arguments after it are the fill value for lanes that
  // are not valid, the group size, and whether the words are read as floats.
  const std::vector<uint8_t> valid(8, 1);
  const std::vector<uint32_t> lanes8{1, 2, 3, 4, 5, 6, 7, 8};
  // Half the access width is 4: four sums of pairs, then 4 - 4 / 2 identities.
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceMaxI, lanes8, valid, 0, 2, false).value(),
            (std::vector<uint32_t>{2, 4, 6, 8, 0x80000000, 0x80000000}));
  // The sum would pass the largest int32 and stays at 0x7FFFFFFF instead of wrapping to a negative
  // number. Just the first word is compared, because identities follow it.
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceAddFxpSat, std::vector<uint32_t>{0x7FFFFFFF, 1},
                               std::vector<uint8_t>{1, 1}, 0, 2, false)
                .value()[0],
            0x7FFFFFFFU);
  // A masked lane takes the fill value.
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceMinI, std::vector<uint32_t>{5, 1}, std::vector<uint8_t>{1, 0},
                               9, 2, false)
                .value()[0],
            5U);
  // The operator must suit the reading of the words: a float maximum over integers is refused, and
  // so is the saturating integer sum over floats in the next check.
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceMaxF, lanes8, valid, 0, 2, false).error().message(),
            "not supported for i64");
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceAddFxpSat, lanes8, valid, 0, 2, true).error().message(),
            "not supported for f32");
  // Pairs of floats: 1 + 2 = 3 and 3 + 4 = 7, then two words of 0.0, the identity of the sum.
  const std::vector<uint32_t> four{bits(1), bits(2), bits(3), bits(4)};
  EXPECT_EQ(local_reduce_lanes(LocalReduceOp::LocalReduceAddF, four, std::vector<uint8_t>(4, 1), 0, 2, true).value(),
            (std::vector<uint32_t>{bits(3), bits(7), 0, 0}));
  // A group size of zero cannot divide the lanes and panics; it is not reported through the
  // result.
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)local_reduce_lanes(LocalReduceOp::LocalReduceMaxI, lanes8, valid, 0, 0, false); }),
            "chunk size must be non-zero");
}

// Builds the valid sizes with the stride-1 label tags that labelled_axis also uses, so an entry
// matches the axis of the same label.
npu_ir_common::TaggedShape valid_sizes(std::vector<std::pair<const char*, uint64_t>> sizes) {
  npu_ir_common::TaggedShape shape;
  for (const auto& [label, size] : sizes) {
    shape.inner.push_back({npu_ir_common::AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned(label), 1), size});
  }
  return shape;
}

// `size` positions from `offset` on, masked in the slices from first_slice up to but not including
// end_slice.
npu_ir_common::PadAxisInfo region(uint64_t offset, uint64_t size, uint64_t first_slice, uint64_t end_slice) {
  return {offset, size, {{first_slice, end_slice}}};
}

TEST(VePassOperandMask, ThePositionsPastTheValidSizesAreMasked) {
  using npu_ir_common::MultiShape;
  using Regions = std::vector<npu_ir_common::PadAxisInfo>;
  // Three partitions, which the loop below places on a device of four slices, so slice 3 holds no
  // data of its own.
  const MultiShape sliced =
      MultiShape::from_class_axes({{npu_ir_common::AxisClass::Partitioning, {labelled_axis("p", 3)}},
                                   {npu_ir_common::AxisClass::InSlice, {labelled_axis("w", 8)}}});
  // With p valid to 2 and w to 6, slices 0 and 1 lose lanes 6 and 7, and slices 2 and 3 lose all
  // eight. Without an entry for p its three partitions are valid and slice 3 alone is cleared. A
  // valid size at or above the axis size masks nothing, and the label h, absent from the shape, is
  // ignored.
  const struct {
    MultiShape shape;
    npu_ir_common::TaggedShape valid;
    Regions regions;  // none when empty
  } cases[] = {
      {lanes(8), valid_sizes({{"w", 5}}), {region(5, 3, 0, 1)}},
      {lanes(8), valid_sizes({{"w", 8}}), {}},
      {lanes(8), valid_sizes({{"w", 9}, {"h", 1}}), {}},
      // The slices past the valid ones, the one the rounding to four adds among them.
      {sliced, valid_sizes({{"p", 2}, {"w", 6}}), {region(6, 2, 0, 2), region(0, 8, 2, 4)}},
      {sliced, valid_sizes({{"w", 6}}), {region(6, 2, 0, 3), region(0, 8, 3, 4)}},
  };
  for (const auto& c : cases) {
    // The partitioning axis spans the device's slices.
    npu_config::Config configured = one_slice_config();
    // The slice count has to be set before the plan is made, since the expected regions of the
    // partitioned cases run up to slice 4.
    configured.num_slices = c.shape.axes_of_class(npu_ir_common::AxisClass::Partitioning).empty() ? 1 : 4;
    npu_config::testing::ScopedConfigOverride config(configured);
    const auto plan = ve_pass_mask_plan(c.valid, c.shape);
    const std::string shape_text = fmt::format("{}", c.shape);
    ASSERT_TRUE(plan.has_value()) << shape_text << ": " << plan.error().message();
    // The outcome has two levels: the result says whether a plan could be made, and the optional
    // inside it is empty when there is nothing to mask.
    EXPECT_EQ(plan->has_value(), !c.regions.empty()) << shape_text;
    if (*plan) EXPECT_TRUE(**plan == (npu_ir_common::PadInfo{npu_ir_common::PadZero{}, c.regions})) << shape_text;
  }
  // The mask masks one tail axis: here the tail alignment takes both in-slice axes.
  npu_config::testing::ScopedConfigOverride config(one_slice_config());
  EXPECT_EQ(ve_pass_mask_plan(valid_sizes({{"w", 3}}),
                              MultiShape::from_class_axes({{npu_ir_common::AxisClass::InSlice,
                                                            {labelled_axis("h", 2), labelled_axis("w", 4)}}}))
                .error()
                .message(),
            "LowLevelLastMask: exactly one tail axis should exist");
}

TEST(VeLaneReduction, EveryGroupIsFoldedBeforeAnyWordIsWritten) {
  // Seven words in groups of three leave a last group of one word, and two lanes of the second
  // group are marked as not valid.
  const std::vector<uint32_t> words{1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint8_t> valid{1, 1, 1, 1, 0, 0, 1};
  // The valid lanes' sum, then a zero.
  const auto sum = [](std::span<const uint32_t> lanes,
                      std::span<const uint8_t> mask) -> base::Result<std::vector<uint32_t>, base::Report> {
    // The fold returns two words for a group of any length. This exercises both the positions it
    // does not fill and the short group that has no room for the second word.
    uint32_t total = 0;
    for (size_t k = 0; k < lanes.size(); ++k) total += mask[k] == 1 ? lanes[k] : 0;
    return std::vector<uint32_t>{total, 0};
  };
  std::vector<uint32_t> folded = words;
  std::vector<uint8_t> folded_valid = valid;
  // Traced: 1 + 2 + 3 = 6 gives 6, 0 and leaves the third word 3. In the second group just 4 is
  // valid, giving 4, 0 and leaving 6. The last group gives 7 and its extra zero is dropped.
  ASSERT_TRUE(reduce_lane_groups(folded, folded_valid, 3, sum));
  // Groups 1..3 and 4..6 give two words each, the short group 7 keeps its first.
  EXPECT_EQ(folded, (std::vector<uint32_t>{6, 0, 3, 4, 0, 6, 7}));
  // The flags follow the words: the first lane written by a fold becomes valid, the second does
  // not, and lanes the fold did not write keep their flag, such as the 1 of lane 2 and the 0 of
  // lane 5.
  EXPECT_EQ(folded_valid, (std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 1}));

  // A fold without a word, or a failing one, after the first group was folded: nothing written.
  const auto none_from_four = [&](std::span<const uint32_t> lanes,
                                  std::span<const uint8_t> mask) -> base::Result<std::vector<uint32_t>, base::Report> {
    // A group starting with 4 is the second one, so one good fold precedes this empty result. The
    // positions in the message count from 0 and exclude the end: 3..6 covers the words 4, 5 and 6.
    if (lanes[0] == 4) return std::vector<uint32_t>{};
    return sum(lanes, mask);
  };
  const auto fails_at_seven = [&](std::span<const uint32_t> lanes,
                                  std::span<const uint8_t> mask) -> base::Result<std::vector<uint32_t>, base::Report> {
    // This one fails at the short last group, after two good folds. Its own message must come
    // through unchanged.
    if (lanes[0] == 7) return base::unexpected(base::Report("not supported for f32"));
    return sum(lanes, mask);
  };
  for (const auto& [fold, message] :
       {std::pair<LaneGroupFold, std::string>{none_from_four, "the lane reduction of words 3..6 gave no word"},
        {fails_at_seven, "not supported for f32"}}) {
    // Fresh copies for each fold, compared with the originals after the failure: neither words nor
    // flags may show the groups that were already folded.
    std::vector<uint32_t> kept = words;
    std::vector<uint8_t> kept_valid = valid;
    EXPECT_EQ(reduce_lane_groups(kept, kept_valid, 3, fold).error().message(), message);
    EXPECT_EQ(kept, words);
    EXPECT_EQ(kept_valid, valid);
  }
}

// A shape of in-slice axes alone, given from the outermost to the innermost; the innermost one
// varies fastest in the word lists below.
npu_ir_common::MultiShape in_slice(std::vector<npu_ir_common::MultiShapeAxis> axes) {
  npu_ir_common::MultiShape shape;
  shape.shape.insert_or_assign(npu_ir_common::AxisClass::InSlice, std::move(axes));
  return shape;
}

// Writes `computed` back for an output of the given shape and returns the words. On failure the
// check here records the error and an empty vector comes back, so cases that expect no words still
// fail.
std::vector<uint32_t> written(const TensorLike& computed, const npu_ir_common::MultiShape& output_shape) {
  // This tensor describes the destination by shape and element type; it is given no values.
  const TensorLike output(output_shape, ElementKind::Float32);
  const auto buffer = write_ve_pass_result(computed, output);
  EXPECT_TRUE(buffer.has_value()) << buffer.error().message();
  return buffer ? values_of<uint32_t>(*buffer) : std::vector<uint32_t>{};
}

TEST(VeWriteBack, APaddedInnermostAxisLeavesTheResultUnlessTheOutputHasIt) {
  npu_config::testing::ScopedConfigOverride config(one_slice_config());
  // Five lanes of w padded to the access width, in two rows of h.
  npu_ir_common::MultiShapeAxis w = labelled_axis("w", 5);
  // Three positions of padding after the five lanes make rows of eight words, one row per access.
  w.pad(0, kVeWidth - 5);
  const npu_ir_common::MultiShape padded = in_slice({labelled_axis("h", 2), w});
  // Each word holds its own position, so an expected list shows directly which positions were
  // kept: 0 to 4 of the first row and 8 to 12 of the second.
  std::vector<uint32_t> words(2 * kVeWidth);
  std::iota(words.begin(), words.end(), 0);
  const TensorLike computed = tensor<uint32_t>(padded, ElementKind::Float32, words);
  EXPECT_EQ(written(computed, in_slice({labelled_axis("h", 2), labelled_axis("w", 5)})),
            (std::vector<uint32_t>{0, 1, 2, 3, 4, 8, 9, 10, 11, 12}));
  // Here the output has the same padded axis, so the padding is part of it and all sixteen words
  // stay.
  EXPECT_EQ(written(computed, padded), words);
  // A result axis without padding is kept, even where the output's differs from it.
  const npu_ir_common::MultiShape plain = in_slice({labelled_axis("h", 2), labelled_axis("w", kVeWidth)});
  EXPECT_EQ(written(tensor<uint32_t>(plain, ElementKind::Float32, words),
                    in_slice({labelled_axis("h", 2),
                              npu_ir_common::MultiShapeAxis::pack_axes({labelled_axis("w", kVeWidth)})})),
            words);

  // A padding-only innermost axis (one word per access) leaves the shape: the first word of
  // every access remains.
  std::vector<uint32_t> three(3 * kVeWidth);
  std::iota(three.begin(), three.end(), 0);
  const TensorLike one_per_access = tensor<uint32_t>(
      in_slice({labelled_axis("w", 3), npu_ir_common::MultiShapeAxis::compose(kVeWidth)}), ElementKind::Float32, three);
  EXPECT_EQ(written(one_per_access, in_slice({labelled_axis("w", 3)})), (std::vector<uint32_t>{0, 8, 16}));

  // No rows: the empty result, nothing zeroed or moved.
  const TensorLike no_rows = tensor<uint32_t>(in_slice({labelled_axis("h", 0), w}), ElementKind::Float32, {});
  EXPECT_EQ(written(no_rows, in_slice({labelled_axis("h", 0), labelled_axis("w", 5)})), std::vector<uint32_t>{});
  // Rows of no lanes, laid out in another order.
  npu_ir_common::MultiShapeAxis no_lanes = labelled_axis("w", 0);
  // An axis without elements and eight positions of padding: the tensor has 2 * 8 = 16 words, none
  // of which belongs to the output.
  no_lanes.pad(0, kVeWidth);
  const TensorLike padding_only =
      tensor<uint32_t>(in_slice({labelled_axis("h", 2), no_lanes}), ElementKind::Float32, std::vector<uint32_t>(16));
  // The output has the two axes in the opposite order, so removing the padding is not the last
  // step; the reordering must also cope with an empty result.
  EXPECT_EQ(written(padding_only, in_slice({labelled_axis("w", 0), labelled_axis("h", 2)})), std::vector<uint32_t>{});

  // The unpadded words are viewed by the result's element type.
  const TensorLike halves = tensor<uint16_t>(padded, ElementKind::Bfloat16, std::vector<uint16_t>(2 * kVeWidth));
  EXPECT_EQ(write_ve_pass_result(
                halves, TensorLike(in_slice({labelled_axis("h", 2), labelled_axis("w", 5)}), ElementKind::Float32))
                .error()
                .message(),
            "Invalid type reference of `f32` to tensor of type `Bfloat16`");
}

}  // namespace
}  // namespace npu_executor_common
