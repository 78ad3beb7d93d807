// The split operation: windows of a split, joins, repeats choosing their graph by slices,
// chains, contractions, folds, and the unit writes they share.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/split/split_operation.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::SplitShape;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
namespace so = npu_ir::split_operation;

// A loop of one axis per size.
TaggedShape loop(std::vector<uint64_t> sizes) {
  std::vector<TaggedAxis> axes;
  // The numbered labels keep the axes distinct even when their sizes are equal.
  for (size_t i = 0; i < sizes.size(); ++i) axes.push_back({AxisTag::new_label(fmt::format("l{}", i)), sizes[i]});
  return TaggedShape{std::move(axes)};
}

// A Float32 tensor split along the sizes into units of `unit` elements, holding 0, 1, 2, ...
// when `filled`.
TensorLike split_f32(std::vector<uint64_t> split, uint64_t unit, bool filled) {
  std::vector<TaggedAxis> axes;
  for (size_t i = 0; i < split.size(); ++i) axes.push_back({AxisTag::new_label(fmt::format("s{}", i)), split[i]});
  BufferShape inner;
  inner.in_slice_shape.inner = {{AxisTag::new_label("u"), unit}};
  TensorLike tensor(SplitShape{TaggedShape{std::move(axes)}, inner}, ElementKind::Float32);
  // An unfilled tensor serves as an output, or gets its data from the caller. Filling allocates
  // all the elements, so it must stay off for the huge units tested below.
  if (filled) {
    // The product starts at 1, so a split along no axes counts as one unit. The uint64_t start
    // also makes accumulate multiply in 64 bits.
    const uint64_t units = std::accumulate(split.begin(), split.end(), uint64_t{1}, std::multiplies<>());
    std::vector<float> values(units * unit);
    std::iota(values.begin(), values.end(), 0.0F);
    tensor.buffer = IrBuffer::from_vec(std::move(values));
  }
  return tensor;
}

// One unit of one element holding the value, split along no axes.
TensorLike single(float value) {
  TensorLike tensor = split_f32({}, 1, false);
  tensor.buffer = IrBuffer::from_vec(std::vector<float>{value});
  return tensor;
}

// The pointers lead into the caller's vector, which must not be destroyed or resized while they
// are in use.
std::vector<const TensorLike*> pointers(const std::vector<TensorLike>& tensors) {
  std::vector<const TensorLike*> out;
  for (const TensorLike& tensor : tensors) out.push_back(&tensor);
  return out;
}

// Turns the result into text, so that one comparison covers both success and the exact error.
// Panics pass through; the tests that expect one wrap the call in panic_message.
std::string run(const npu_ir::SplitOperation& operation, const std::vector<TensorLike>& inputs,
                std::vector<TensorLike>& outputs) {
  const auto result = calculate_split_operation(operation, pointers(inputs), outputs);
  return result ? "ok" : result.error().message();
}

// x + x
npu_ir::Graph doubling() { return graph({{10, f32({1})}, {11, f32({1})}}, {10}, {11}, {add(10, 10, 11)}); }
// x + y
npu_ir::Graph sum() {
  return graph({{10, f32({1})}, {11, f32({1})}, {12, f32({1})}}, {10, 11}, {12}, {add(10, 11, 12)});
}

TEST(SplitOperation, SplitGivesWindowsOnUnitsAndJoinConcatenates) {
  // Two by three units of two elements hold the values 0 to 11, so unit k in row-major order holds
  // 2k and 2k + 1.
  const std::vector<TensorLike> whole{split_f32({2, 3}, 2, true)};
  std::vector<TensorLike> units(6, f32({2}));
  ASSERT_EQ(run(so::Split{}, whole, units), "ok");
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(values_of(units[k].buffer),
              (std::vector<float>{static_cast<float>(2 * k), static_cast<float>(2 * k + 1)}))
        << k;
    // Two floats take 8 bytes, so the data of unit k must begin 8k bytes into the whole tensor.
    // Equal addresses prove a window on the same storage; a copy would pass the check on values
    // alone.
    EXPECT_EQ(units[k].buffer.as_slice().data(), whole[0].buffer.as_slice().data() + 8 * k);
  }
  // The number of outputs has to equal the 2 * 3 = 6 units, and a mismatch is a panic, not an
  // error result.
  std::vector<TensorLike> five(5, f32({2}));
  EXPECT_EQ(base::testing::panic_message([&] { (void)run(so::Split{}, whole, five); }),
            "assertion `left == right` failed: one output per unit\n  left: 6\n right: 5");

  // The inputs differ in length, so their places follow from the lengths summed so far: 0, 1 and 2
  // elements.
  const std::vector<TensorLike> parts{f32({1}, {1}), f32({1}, {2}), f32({2}, {3, 4})};
  std::vector<TensorLike> joined{f32({4})};
  ASSERT_EQ(run(so::Join{}, parts, joined), "ok");
  EXPECT_EQ(values_of(joined[0].buffer), (std::vector<float>{1, 2, 3, 4}));
  // Bytes past the joined inputs are zero.
  std::vector<TensorLike> longer{f32({5})};
  ASSERT_EQ(run(so::Join{}, {parts[0], parts[1]}, longer), "ok");
  EXPECT_EQ(values_of(longer[0].buffer), (std::vector<float>{1, 2, 0, 0, 0}));
  std::vector<TensorLike> shared{f32({2})};
  ASSERT_EQ(run(so::Join{}, {parts[2]}, shared), "ok");
  // A single input that fills the output is shared rather than copied, which again shows only in
  // the address.
  EXPECT_EQ(shared[0].buffer.as_slice().data(), parts[2].buffer.as_slice().data());
}

// Units whose bytes pass 64 bits (a model file's sizes) are refused, not cut from wrapped
// offsets and lengths of the few bytes the tensor holds.
TEST(SplitOperation, SplitRefusesUnitsPastSixtyFourBitsOfBytes) {
  // Times 4 bytes, 2^62 and 2^63 elements wrap to a length of 0, and 2^62 + 1 to 4, which would
  // fit the 16 bytes held here. The check therefore has to come before any comparison with the
  // buffer's length.
  for (const uint64_t unit : {uint64_t{1} << 62, (uint64_t{1} << 62) + 1, uint64_t{1} << 63}) {
    TensorLike whole = split_f32({2}, unit, false);
    whole.buffer = IrBuffer::from_vec(std::vector<float>{0, 1, 2, 3});
    std::vector<TensorLike> units(2, f32({1}));
    EXPECT_EQ(run(so::Split{}, {whole}, units),
              fmt::format("{} elements of f32 take more bytes than 64 bits count", unit));
  }
}

TEST(SplitOperation, RepeatPicksItsGraphByTheSlices) {
  npu_ir::Graph copy = graph({{10, f32({1})}, {11, f32({1})}}, {10}, {11}, {noop(10, 11)});
  // The sizes 3 and 1 divide loop axis 0 between the two graphs: positions 0 to 2 are doubled and
  // position 3 is copied, giving 0, 2, 4, 3.
  const so::Repeat repeat{{doubling(), copy}, {}, {{0, {3, 1}}}};
  std::vector<TensorLike> outputs{split_f32({4}, 1, false)};
  ASSERT_EQ(run(repeat, {split_f32({4}, 1, true)}, outputs), "ok");
  EXPECT_EQ(values_of(outputs[0].buffer), (std::vector<float>{0, 2, 4, 3}));
  std::vector<TensorLike> past{split_f32({5}, 1, false)};
  // The slices cover 3 + 1 = 4 positions, so coordinate 4 of the longer loop belongs to no graph
  // and is reported as an error.
  EXPECT_EQ(run(repeat, {split_f32({5}, 1, true)}, past), "cannot find position: coordinate=4, sizes= [3, 1]");
  // A broadcast input is addressed without the listed loop axes: the same unit for every value.
  const so::Repeat broadcast{{sum()}, {{1, {0}}}, {}};
  // With no slice sizes listed, the one graph runs at all three positions, adding the same 10 to
  // 0, 1 and 2.
  std::vector<TensorLike> sums{split_f32({3}, 1, false)};
  ASSERT_EQ(run(broadcast, {split_f32({3}, 1, true), single(10)}, sums), "ok");
  EXPECT_EQ(values_of(sums[0].buffer), (std::vector<float>{10, 11, 12}));
}

TEST(SplitOperation, ChainWritesEachGraphOutputToItsOwnUnit) {
  npu_ir::Graph two =
      graph({{10, f32({1})}, {11, f32({1})}, {12, f32({1})}}, {10}, {11, 12}, {add(10, 10, 11), noop(10, 12)});
  // The first axis is the loop and the last one selects the graph's output. Position 1 thus writes
  // its double 2 and its copy 1 side by side, and the order is 0, 0, 2, 1.
  std::vector<TensorLike> outputs{split_f32({2, 2}, 1, false)};
  ASSERT_EQ(run(so::Chain{two}, {split_f32({2}, 1, true)}, outputs), "ok");
  EXPECT_EQ(values_of(outputs[0].buffer), (std::vector<float>{0, 0, 2, 1}));
}

TEST(SplitOperation, ContractionReducesGroupsOfUnits) {
  const std::vector<TensorLike> eight{split_f32({8}, 1, true)};
  std::vector<TensorLike> outputs{split_f32({2}, 1, false)};
  // Eight units into two outputs make groups of four. Fold applies the two-input graph repeatedly
  // within a group, so the group may be larger than the graph's input count.
  ASSERT_EQ(run(so::Contraction{sum(), npu_ir::ContractionMode::Fold}, eight, outputs), "ok");
  EXPECT_EQ(values_of(outputs[0].buffer), (std::vector<float>{0 + 1 + 2 + 3, 4 + 5 + 6 + 7}));
  // Group hands a whole group to the graph in one run, so the group size must match its inputs: 8
  // / 2 = 4 does not, while 8 / 4 = 2 below does.
  EXPECT_EQ(run(so::Contraction{sum(), npu_ir::ContractionMode::Group}, eight, outputs),
            "num_inputs_per_contraction (4) != inner.inputs.len() (2)");
  std::vector<TensorLike> four{split_f32({4}, 1, false)};
  ASSERT_EQ(run(so::Contraction{sum(), npu_ir::ContractionMode::Group}, eight, four), "ok");
  EXPECT_EQ(values_of(four[0].buffer), (std::vector<float>{1, 5, 9, 13}));
  // Eight units do not divide by three, and this panics instead of giving an error like the
  // mismatch above.
  std::vector<TensorLike> three{split_f32({3}, 1, false)};
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)run(so::Contraction{sum(), npu_ir::ContractionMode::Fold}, eight, three); }),
            "8 input units do not divide into 3 output units");
}

TEST(SplitOperation, FoldCarriesItsAccumulatorThroughTheLoop) {
  // The one empty list belongs to the looped input, which is broadcast along no axis. The last
  // input is the starting accumulator and has no list: 100 + 0 + 1 + 2 = 103.
  const so::Fold fold{loop({3}), {{}}, sum()};
  const std::vector<TensorLike> inputs{split_f32({3}, 1, true), f32({1}, {100})};
  std::vector<TensorLike> outputs{f32({1})};
  ASSERT_EQ(run(fold, inputs, outputs), "ok");
  EXPECT_EQ(values_of(outputs[0].buffer), (std::vector<float>{103}));
  // No loop axes: one run.
  ASSERT_EQ(run(so::Fold{loop({}), {{}}, sum()}, {single(5), f32({1}, {100})}, outputs), "ok");
  // The output still held 103 from the first run; 105 shows that it is overwritten and that the
  // accumulator starts from the input again.
  EXPECT_EQ(values_of(outputs[0].buffer), (std::vector<float>{105}));
}

TEST(SplitOperation, SeqFeedsEachStageEarlierResultsAndInputUnits) {
  // Stage 0 doubles a unit of input 0; stage 1 adds its result to the unit of input 1, which
  // is broadcast along loop axis 0.
  std::vector<so::GraphWithSource> stages;
  // External counts the operation's inputs and Internal counts the stages, so stage 1 can name
  // stage 0 because that one has already run.
  stages.push_back({doubling(), {npu_ir::value_source::External{0}}});
  stages.push_back({sum(), {npu_ir::value_source::Internal{0}, npu_ir::value_source::External{1}}});
  // There is one list of broadcast axes per input: input 0 moves along the loop and input 1 leaves
  // axis 0 out. Position i gives 2i + 100.
  const so::Seq seq{loop({3}), {{}, {0}}, std::move(stages)};
  std::vector<TensorLike> outputs{split_f32({3}, 1, false)};
  ASSERT_EQ(run(seq, {split_f32({3}, 1, true), single(100)}, outputs), "ok");
  EXPECT_EQ(values_of(outputs[0].buffer), (std::vector<float>{100, 102, 104}));
}

TEST(SplitOperation, AUnitOfAnotherSizeIsRefused) {
  TensorLike outer = split_f32({2}, 2, true);
  EXPECT_EQ(write_unit_output(outer, std::vector<uint64_t>{1}, f32({3}, {1, 2, 3})).error().message(),
            "outer_shape.inner_volume() (2) != unit_output_tensor.shape.volume() (3)");
  // The refused unit has changed nothing, so its size is checked before the first element is
  // written.
  EXPECT_EQ(values_of(outer.buffer), (std::vector<float>{0, 1, 2, 3}));
}

TEST(SplitOperation, AUnitGoesToItsPlaceInASplitDramShape) {
  using npu_ir_common::DramShape;
  using npu_ir_common::StridedAxis;
  using npu_ir_common::StridedShape;
  // The override is a local that lasts to the end of the test, and it is in place before the DRAM
  // shapes are built and used.
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 1;
  const npu_config::testing::ScopedConfigOverride one_chip(config);
  // Two pieces 4 elements apart, each of 2 elements every second slot.
  const DramShape piece{TaggedShape{}, StridedShape{{StridedAxis{AxisTag::new_label("a"), 2, 2}}, 0}};
  TensorLike outer(
      npu_ir_common::SplitDramShape{StridedShape{{StridedAxis{AxisTag::new_label("s"), 2, 4}}, 0}, piece, {}},
      ElementKind::Float32);
  // The last element lies at 4 + 2 = 6, so the buffer spans 7 floats although the two pieces hold
  // only 4 elements.
  outer.buffer = IrBuffer::from_vec(std::vector<float>(7, 0));
  TensorLike unit(piece, ElementKind::Float32);
  unit.buffer = IrBuffer::from_vec(std::vector<float>{5, 0, 6});
  ASSERT_TRUE(write_unit_output(outer, std::vector<uint64_t>{1}, unit));
  // Piece 1 starts at 4 and its elements are 2 apart, so 5 and 6 land at 4 and 6, and piece 0
  // stays untouched.
  EXPECT_EQ(values_of(outer.buffer), (std::vector<float>{0, 0, 0, 0, 5, 0, 6}));
  // Three adjacent elements fill as many floats as the strided piece of two, so equal buffer
  // lengths are not enough: the shapes themselves must agree.
  TensorLike other(DramShape{TaggedShape{}, StridedShape{{StridedAxis{AxisTag::new_label("a"), 3, 1}}, 0}},
                   ElementKind::Float32);
  other.buffer = IrBuffer::from_vec(std::vector<float>{1, 2, 3});
  // Just the start of the message is compared, as the rest depends on how the shapes are printed.
  EXPECT_TRUE(
      write_unit_output(outer, std::vector<uint64_t>{0}, other).error().message().starts_with("outer_shape.inner() ("));
}

}  // namespace
}  // namespace npu_executor_common
