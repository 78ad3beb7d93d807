// The operator driver and the dispatch: readiness, the identity short-cut, malformed operators,
// output binding, views, the refused, symbolic and identity kinds, the DMA steps and the checks
// made before a kernel, and the storing of results into a map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/operator/internal/first_output_clipping.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-ir-aten/aten_op.h"
#include "npu-ir/tensor_kernel/kernel_records.h"

namespace npu_executor_common {
namespace {

using namespace testing;

// The output pairs are dropped and a failure is given by its message, so success reads as "ok" in
// a comparison.
std::string failure(const base::Result<OutputPairs, base::Report>& result) {
  return result ? "ok" : result.error().message();
}

// The first two checks differ in one insertion. Without tensor 1 the lookup fails; once it is
// there with data, tensor 2, present but empty, is the one reported. The operator without inputs
// passes this stage and gets as far as the kernel's size check, 0 bytes against the 8 of two
// floats.
TEST(OperatorDriver, InputsMustExistAndHoldDataInTheirOrder) {
  TensorLikeMap map;
  map.insert(TensorIndex{2}, f32({2}));
  map.insert(TensorIndex{3}, f32({2}));
  EXPECT_EQ(failure(calculate_multi_output(add(1, 2, 3), map)), "no tensor exists for 1");
  map.insert(TensorIndex{1}, f32({2}, {1, 2}));
  const std::string not_ready = failure(calculate_multi_output(add(1, 2, 3), map));
  // The text between the checked start and end prints the operator, so it is left out of the
  // comparison.
  EXPECT_TRUE(not_ready.starts_with("operator inputs are not ready. OperatorOption: Primitive {")) << not_ready;
  EXPECT_TRUE(not_ready.ends_with(", TensorIndex: TensorIndex(2)")) << not_ready;
  // An operator without inputs is ready.
  EXPECT_EQ(failure(calculate_multi_output(op(R"({"Concatenation": {"inputs": [], "output": 3, "axis": 0}})"), map)),
            "the inputs hold 0 bytes, the output 8");
}

TEST(OperatorDriver, ASpecThatWrapsNoCommandIsRefusedBeforeItsInputsAreAskedFor) {
  TensorLikeMap map;
  // Both tensors exist and the input holds data, so the refusal can only be about the wrapped
  // Noop, which is not a command.
  map.insert(TensorIndex{0}, f32({2}, {1, 2}));
  map.insert(TensorIndex{1}, f32({2}));
  EXPECT_EQ(
      failure(calculate_multi_output(
          op(R"({"MorvanthCommandSpec": {"trf_mode": null, "inner": {"Noop": {"input": 0, "output": 1}}}})"), map)),
      "inner should be MorvanthCommand");
}

TEST(OperatorDriver, IdentityPassesTheInputRecordOnSharingItsData) {
  TensorLikeMap map;
  TensorLike input = f32({2}, {1, 2});
  // Input and output records differ in name and in shape, [2] against [1, 2], so the returned pair
  // reveals which of the two was passed on.
  input.name = "model/x";
  map.insert(TensorIndex{1}, input);
  map.insert(TensorIndex{2}, f32({1, 2}));
  const OutputPairs pairs = calculate_multi_output(noop(1, 2), map).value();
  ASSERT_EQ(pairs.size(), 1u);
  // The pair carries the output's index but the input's name, shape and memory.
  EXPECT_EQ(pairs[0].first, TensorIndex{2});
  EXPECT_EQ(pairs[0].second.name, "model/x");
  EXPECT_EQ(pairs[0].second.shape, dims({2}));
  EXPECT_EQ(pairs[0].second.buffer.as_slice().data(), map.index(TensorIndex{1}).buffer.as_slice().data());
}

// A tensor operation that reads its input as it is, computes wider and writes the read's type
// hands the input on; any other tactic is computed.
TEST(OperatorDriver, TacticKernelsThatPassTheirReadThroughHandTheInputOn) {
  namespace kernel_records = npu_ir::tensor_kernel;
  TensorLikeMap map;
  TensorLike input(dims({4}), ElementKind::RawInt8);
  input.buffer = IrBuffer::from_vec(std::vector<int8_t>{1, -2, 3, -4});
  map.insert(TensorIndex{1}, input);
  map.insert(TensorIndex{2}, TensorLike(dims({4}), ElementKind::RawInt8));
  const npu_ir_common::TaggedShape shape{{{npu_ir_common::AxisTag::new_label("h"), 4}}};
  kernel_records::TacticKernel tactic;
  tactic.kind = kernel_records::TacticKernelKind::TensorOperation;
  tactic.inner.reads.emplace_back().input = {shape, ElementKind::RawInt8};
  // The write goes from its input type, RawInt32, to its output type, RawInt8. The first is wider
  // than the read's type and the second equals it, which is the pattern that lets the input be
  // handed on.
  tactic.inner.write = {{shape, ElementKind::RawInt32}, {shape, ElementKind::RawInt8}};
  // The lambda refers to `tactic` and builds the operator anew when called, so a later change to
  // `tactic` takes effect in the next call.
  const auto kernel = [&] {
    return npu_ir::Operator{"test/tactic", npu_ir::op::TacticKernel{{TensorIndex{1}}, TensorIndex{2}, tactic}};
  };
  const OutputPairs pairs = calculate_multi_output(kernel(), map).value();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, TensorIndex{2});
  // The same address shows that no kernel wrote a new buffer.
  EXPECT_EQ(pairs[0].second.buffer.as_slice().data(), map.index(TensorIndex{1}).buffer.as_slice().data());
  // With a write input no wider than the read, the pattern no longer holds and the kernel is
  // really computed. It then fails because a raw_i32 value cannot be stored as raw_i8 unchanged,
  // which proves that the short-cut was not taken.
  tactic.inner.write.input.element_type = ElementKind::RawInt8;
  EXPECT_EQ(failure(calculate_multi_output(kernel(), map)), "a value of raw_i32 cannot be written as raw_i8 unchanged");
}

TEST(OperatorDriver, OperatorsWithoutTheTensorsTheyPassOnAreErrors) {
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({2}, {1, 2}));
  // The view has an input but an empty output list, so there is no index to return the result
  // under.
  const npu_ir::Operator view{
      "test/view", npu_ir::op::Aten{{TensorIndex{1}}, {}, npu_ir_aten::AtenOp(npu_ir_aten::aten::View{{2}})}};
  EXPECT_EQ(failure(calculate_multi_output(view, map)), "invalid output index#0");
  // The reverse case: the Noop names its output but has no input to pass on.
  const npu_ir::Operator noop{"test/noop", npu_ir::op::Primitive{{}, TensorIndex{1}, npu_ir_aten::primitive::Noop{}}};
  EXPECT_EQ(failure(calculate_multi_output(noop, map)), "invalid input index#0");
}

TEST(OperatorDriver, KernelDataBindsToTheMapsOutputRecord) {
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({3}, {1, 2, 3}));
  map.insert(TensorIndex{2}, f32({3}, {10, 20, 30}));
  TensorLike out = f32({3});
  // The name stands for whatever the map's record holds besides data. It must survive the
  // calculation, unlike in the identity case, where the input's record replaces the output's.
  out.name = "model/sum";
  map.insert(TensorIndex{3}, out);
  ASSERT_TRUE(calculate_into_tensor_map(add(1, 2, 3), map));
  EXPECT_EQ(map.index(TensorIndex{3}).name, "model/sum");
  EXPECT_EQ(values_of(map.index(TensorIndex{3}).buffer), (std::vector<float>{11, 22, 33}));
}

TEST(OperatorDriver, StoringStopsAtAnIndexWithoutRecordKeepingEarlierOnes) {
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({1}));
  OutputPairs pairs;
  pairs.emplace_back(TensorIndex{1}, f32({1}, {5}));
  // The index without a record comes second, so the first pair has already been stored when the
  // failure occurs.
  pairs.emplace_back(TensorIndex{9}, f32({1}, {6}));
  const auto stored = store_output_pairs(std::move(pairs), map);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "no tensor exists for 9");
  // Nothing is rolled back: the value 5 stays in the map after the error. A caller that needs all
  // or nothing has to check the indices beforehand.
  EXPECT_EQ(values_of(map.index(TensorIndex{1}).buffer), (std::vector<float>{5}));
  // The missing index is reported and not added, so the map still has one record.
  EXPECT_EQ(map.size(), 1u);
}

TEST(OperatorDriver, ClippingKeepsOnlyTheFirstOutputRequantizedIntoTheMapsRecord) {
  TensorLikeMap map;
  TensorLike out = f32({4});
  out.name = "model/conv";
  map.insert(TensorIndex{5}, out);
  map.insert(TensorIndex{6}, f32({1}));
  // The values cover both sides of the range and its upper edge: -3 lies below 0, 9 above 6, and 6
  // exactly on the limit. The computed tensor has a name of its own to show that it is not the one
  // kept.
  TensorLike computed = f32({4}, {-3, 0.5, 9, 6});
  computed.name = "inner/conv";
  OutputPairs pairs;
  pairs.emplace_back(TensorIndex{5}, computed);
  pairs.emplace_back(TensorIndex{6}, f32({1}, {1}));
  const OutputPairs clipped = clip_first_output(npu_ir::Clipping{0, 6}, std::move(pairs), map).value();
  // The second pair is dropped although index 6 has a record in the map.
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0].first, TensorIndex{5});
  EXPECT_EQ(clipped[0].second.name, "model/conv");
  EXPECT_EQ(values_of(clipped[0].second.buffer), (std::vector<float>{0, 0.5, 6, 6}));
  // The clipped values are written to other memory, so the tensor that was copied into the pairs
  // still reads as computed.
  EXPECT_EQ(values_of(computed.buffer), (std::vector<float>{-3, 0.5, 9, 6}));

  // An empty list and a first output without a record are both errors, not an empty result.
  EXPECT_EQ(failure(clip_first_output(npu_ir::Clipping{0, 6}, {}, map)), "cannot retrieve first output");
  OutputPairs unknown;
  unknown.emplace_back(TensorIndex{9}, f32({1}, {1}));
  EXPECT_EQ(failure(clip_first_output(npu_ir::Clipping{0, 6}, std::move(unknown), map)), "no tensor exists for 9");
}

TEST(OperatorDriver, SingleChipViewSharesOrGrowsItsInput) {
  TensorLikeMap map;
  // The input is 16 bytes long and the output takes 8. An offset of 8 therefore ends exactly at
  // the input's end and still counts as inside, while an offset of 12 would reach byte 20 and
  // needs 4 bytes more.
  map.insert(TensorIndex{1}, f32({4}, {1, 2, 3, 4}));
  map.insert(TensorIndex{2}, f32({2}));
  // Inside the input: a window on its memory.
  OutputPairs inside =
      calculate_multi_output(op(R"({"View": {"input": 1, "output": 2, "offset_in_bytes": 8}})"), map).value();
  // One pair means that the input's record needs no update, since the view lies within existing
  // memory.
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(values_of(inside[0].second.buffer), (std::vector<float>{3, 4}));
  EXPECT_EQ(inside[0].second.buffer.as_slice().data(), map.index(TensorIndex{1}).buffer.as_slice().data() + 8);
  // Past its end: the input moves onto grown memory that the view shares; the rest is zero.
  OutputPairs grown =
      calculate_multi_output(op(R"({"View": {"input": 1, "output": 2, "offset_in_bytes": 12}})"), map).value();
  // Growing needs new memory, so the input is returned along with the view. Storing both pairs
  // moves the map's input onto the shared memory; storing the view alone would leave the two on
  // separate buffers.
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_EQ(grown[0].first, TensorIndex{1});
  // The input still reads as its four values even though the memory behind it has become longer.
  EXPECT_EQ(values_of(grown[0].second.buffer), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(grown[1].first, TensorIndex{2});
  // The view starts at the fourth float, so it reads 4 and then the zero from the grown part.
  EXPECT_EQ(values_of(grown[1].second.buffer), (std::vector<float>{4, 0}));
  // The view begins 12 bytes into the grown memory, so the two tensors overlap in the value 4.
  EXPECT_EQ(grown[1].second.buffer.as_slice().data(), grown[0].second.buffer.as_slice().data() + 12);
  // The map's input is untouched.
  EXPECT_EQ(map.index(TensorIndex{1}).buffer.len(), 16u);
}

// The window a single-chip View gives its output is bound as any output buffer is: an output
// quantized per tensor with other than one parameter is refused, the input's data untouched.
TEST(OperatorDriver, SingleChipViewBindsItsWindowByTheOutputsQuantizationRule) {
  // Two ranges are given and the axis list is empty, which makes this a per-tensor quantization
  // with one range too many.
  const npu_ir_common::ElementType two_parameters(ElementKind::Int8,
                                                  npu_ir_common::QuantizationInfo{{{-1.0, 1.0}, {-1.0, 1.0}}, {}});
  TensorLikeMap map;
  TensorLike input(dims({4}), ElementKind::RawInt8);
  input.buffer = IrBuffer::from_vec(std::vector<uint8_t>{1, 2, 3, 4});
  map.insert(TensorIndex{1}, input);
  map.insert(TensorIndex{2}, TensorLike(dims({2}), two_parameters));
  // Two bytes at offset 2 fit the input's four exactly, so the bounds are not the cause; the
  // refusal comes from binding the window to the output.
  EXPECT_EQ(failure(calculate_multi_output(op(R"({"View": {"input": 1, "output": 2, "offset_in_bytes": 2}})"), map)),
            fmt::format("per-tensor quantization({}) should have a single parameter", two_parameters));
  EXPECT_EQ(bytes_of(map.index(TensorIndex{1}).buffer), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Bytes spread over four chips: `per_chip` RawInt8 elements on each.
TensorLike on_four_chips(uint64_t per_chip, std::vector<uint8_t> bytes = {}) {
  // The chip axis comes before the tail, so the bytes of chip c start at c * per_chip in the one
  // buffer that holds them all.
  npu_ir_common::BufferShape shape;
  shape.chip_shape.inner = {{npu_ir_common::AxisTag(npu_ir_common::DummyTag{}), 4}};
  shape.tail_shape.inner = {{npu_ir_common::AxisTag::new_label("w"), per_chip}};
  TensorLike tensor(shape, ElementKind::RawInt8);
  // Without bytes the tensor stays without data, as an output record does before its calculation.
  if (!bytes.empty()) tensor.buffer = IrBuffer::from_vec(std::move(bytes));
  return tensor;
}

TEST(OperatorDriver, MultiChipViewReadsEachChipsShareAtTheOffsetWithinIt) {
  // The global configuration is copied and changed in its number of chips alone, then put in force
  // by the scoped override below, which has to stay alive for as long as the views are calculated.
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 4;
  const npu_config::testing::ScopedConfigOverride four_chips(config);
  TensorLikeMap map;
  // The tens digit of a value is its chip and the units digit its position there, so a wrong share
  // or offset shows directly in the result.
  map.insert(TensorIndex{1}, on_four_chips(4, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33}));
  map.insert(TensorIndex{2}, on_four_chips(2));
  map.insert(TensorIndex{3}, f32({2}));
  const auto view = [&](uint64_t output, uint64_t offset) {
    return calculate_multi_output(
        op(fmt::format(R"({{"View": {{"input": 1, "output": {}, "offset_in_bytes": {}}}}})", output, offset)), map);
  };
  // The offset counts bytes over the four chips together and is divided among them, so it has to
  // be a multiple of 4; 6 is not.
  EXPECT_EQ(failure(view(2, 6)), "View offset_in_bytes should be inter-chip offset");
  // 8 bytes over four chips are 2 on each, so the view takes positions 2 and 3 of each chip's
  // share and puts them together in chip order.
  EXPECT_EQ(bytes_of(view(2, 8).value()[0].second.buffer), (std::vector<uint8_t>{2, 3, 12, 13, 22, 23, 32, 33}));
  // Tensor 3 has plain dimensions and no chip axis, so its share per chip is undefined and the
  // view is refused even at offset 0.
  EXPECT_TRUE(failure(view(3, 0)).starts_with("cannot View from BufferShape")) << failure(view(3, 0));
}

TEST(OperatorDispatch, KindsAnsweredBeforeAnyKernel) {
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({2}, {1, 2}));
  map.insert(TensorIndex{2}, f32({3}));
  map.insert(TensorIndex{3}, f32({2}, {5, 6}));
  // The cases call the dispatch directly and show what it checks first. An Einsum with one input
  // for two equations fails on the count, and with two inputs on the absent tensor 7. The
  // GatherKernel names a sparsity tensor while `tensor_sparsity` is null, which counts as
  // inconsistent. A capital letter in an equation is rejected. The last step of a DMA gather
  // requires a buffer shape, which the plain [3] is not.
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"SymSlice": {"input": 1, "output": 2, "offset": [], "steps": []}})",
       "cannot calculate symbolic operator, SymSlice"},
      {R"({"Einsum": {"inputs": [1], "output": 2, "input_equations": ["a", "a"], "output_equation": "a",
          "bias_opt": null, "bias_equation": ""}})",
       "the number of inputs should be 2"},
      {R"({"Einsum": {"inputs": [1, 7], "output": 2, "input_equations": ["a", "a"], "output_equation": "a",
          "bias_opt": null, "bias_equation": ""}})",
       "no tensor exists for 7"},
      {R"({"GatherKernel": {"input": 1, "indices": 3, "sparsity": 3, "output": 2, "axis": 0,
          "indirect_axis_stride": 1, "tensor_sparsity": null}})",
       "sparsity is inconsistent"},
      {R"({"LowLevelCustomBroadcast": {"input": 1, "output": 2}})", "shape [2] is not convertible with BufferShape"},
      {R"({"BcqLinear": {"input": 1, "binary_weight": 3, "weight": 3, "bias": 3, "output": 2}})",
       "output tensor of BcqLinear should be float64, got f32"},
      {R"({"Einsum": {"inputs": [1, 3], "output": 2, "input_equations": ["a", "A"], "output_equation": "a",
          "bias_opt": null, "bias_equation": ""}})",
       "Invalid string"},
      {R"({"DmaCommandGather": {"input": 1, "indices": 3, "sparsity": null, "shared_input": null, "output": 2,
          "dma_request": [], "is_last": true, "read_ratio": 1, "sparse_ratio": 1}})",
       "tensor shape([3]) should be a buffer shape."},
  };
  for (const auto& c : cases) {
    const auto result = calculate_inner(option(c.json), map);
    EXPECT_EQ(result ? "ok" : result.error().message(), c.message) << c.json;
  }
}

TEST(OperatorDispatch, RefusedKindsStop) {
  // The map is empty, yet no missing tensor is reported: these kinds stop on their kind alone.
  // They panic instead of returning an error, so a caller cannot handle them through the result. A
  // View belongs here because the driver answers it itself, before the dispatch.
  const TensorLikeMap map;
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"View": {"input": 1, "output": 2, "offset_in_bytes": 0}})", "internal error: entered unreachable code"},
      {R"({"LegacyScheduledSubGraph": {"inputs": [], "outputs": [], "input_buffer_types": [],
          "output_buffer_types": [], "schedule_id": 0, "subgraph_id": null, "cycles": 0, "required_sram_pages": 0}})",
       "internal error: entered unreachable code"},
      {R"({"OptionalMove": {"input": 1, "output": 2}})",
       "internal error: entered unreachable code: OptionalMove should be removed in scheduling"},
  };
  for (const auto& c : cases) {
    // The JSON is parsed outside the lambda, so a panic while parsing would not be mistaken for
    // the expected one.
    const npu_ir::OperatorOption refused = option(c.json);
    EXPECT_EQ(base::testing::panic_message([&] { (void)calculate_inner(refused, map); }), c.message) << c.json;
  }
}

TEST(OperatorDispatch, IdentityKindsAndEarlyDmaStepsCopyNothing) {
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({2}, {1, 2}));
  map.insert(TensorIndex{2}, f32({3}));
  map.insert(TensorIndex{3}, f32({1}, {7}));
  // The address is taken once, before the calls; the dispatch returns buffers and does not store
  // into the map, so it stays valid for the comparisons.
  const uint8_t* input = map.index(TensorIndex{1}).buffer.as_slice().data();
  // Output 9 has no record in the map, so the two identity kinds do not need one. The scatter,
  // being before its last step, hands its table on unchanged.
  for (const std::string_view json : {
           R"({"ValidLengthBridge": {"input": 1, "output": 9}})",
           R"({"ClusterSync": {"input": 1, "output": 9, "buffer_type": "Sram"}})",
           R"({"DmaCommandScatter": {"table": 1, "updates": 3, "indices": 3, "output": 2,
               "split_table_shape": {"inter_chip_axes": {"inner": []}, "intra_chip_axes": {"axes": [], "offset": 0}},
               "dma_request": [], "is_last": false}})",
       }) {
    const IrBuffer buffer = calculate_inner(option(json), map).value();
    EXPECT_EQ(buffer.as_slice().data(), input) << json;
    // 8 bytes are the input's two floats. For the scatter this differs from its output record,
    // which is three floats long.
    EXPECT_EQ(buffer.len(), 8u) << json;
  }
  // A gather before its last step: a zero-filled placeholder of the output's size.
  const IrBuffer placeholder = calculate_inner(option(R"({"DmaCommandGather": {"input": 1, "indices": 3,
      "sparsity": null, "shared_input": null, "output": 2, "dma_request": [], "is_last": false, "read_ratio": 1,
      "sparse_ratio": 1}})"),
                                               map)
                                   .value();
  // Three zeros follow the output record of shape [3], not the input's two values.
  EXPECT_EQ(values_of(placeholder), (std::vector<float>{0, 0, 0}));
}

TEST(OperatorDispatch, DataMoversAreRoutedToTheirKernels) {
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({3}, {10, 20, 30}));
  TensorLike indices(dims({3}), ElementKind::RawInt32);
  // The -1 counts from the end, so it picks position 2 again and the gather gives 30, 30, 10.
  indices.buffer = IrBuffer::from_vec(std::vector<int32_t>{2, -1, 0});
  map.insert(TensorIndex{2}, indices);
  map.insert(TensorIndex{3}, f32({3}));
  map.insert(TensorIndex{4}, TensorLike(dims({3}), ElementKind::Bfloat16));
  ASSERT_TRUE(calculate_into_tensor_map(
      op(R"({"Gather": {"input": 1, "indices": 2, "output": 3, "axis": 0, "sparsity": null}})"), map));
  EXPECT_EQ(values_of(map.index(TensorIndex{3}).buffer), (std::vector<float>{30, 30, 10}));
  // The cast reads tensor 3, which held no data until the gather above stored its result there, so
  // the two steps cannot be swapped.
  ASSERT_TRUE(calculate_into_tensor_map(op(R"({"Cast": {"input": 3, "output": 4}})"), map));
  // 30 and 10 are exact in bf16: their f32 words 0x41F00000 and 0x41200000 have an empty lower
  // half, so no rounding is involved.
  EXPECT_EQ(values_of<uint16_t>(map.index(TensorIndex{4}).buffer), (std::vector<uint16_t>{0x41F0, 0x41F0, 0x4120}));
}

}  // namespace
}  // namespace npu_executor_common
