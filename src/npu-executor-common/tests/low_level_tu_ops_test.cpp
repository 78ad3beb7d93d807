// The LowLevelTuOps operator: passes of fetch, network and commit writing the shared output,
// a commit without alignment and a register-file write leaving it alone, a later pass's
// dot products reading what that write left in the register file, the stage order that
// gat_after_ve moves, the vector engine's operands from the bias, and the input cursor, which
// passes over missing inputs and refuses too few.
#include "npu-executor-common/command/low_level_tu_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"
#include "npu-ir/tu_commands/feed_buffer_shape.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-ir/tu_commands/tensor_unit.h"
#include "tu_stage_support.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using testing::byte_ramp;
using testing::bytes_of;
using testing::label_tag;
using testing::sliced_config;
using testing::two_slices_of_rows;

// Fetches the two rows of each slice through a Direct network and commits them into the first
// two of three rows.
npu_ir::TensorUnit copy_pass() {
  npu_ir::TensorUnit pass;
  pass.fetch_sequencer.sequencer.element_type = ElementKind::Float32;
  pass.fetch_sequencer.sequencer.source_shape = two_slices_of_rows(2);
  // Strides count elements: element (h, w) is read from h * 8 + w, so row 1 starts at element 8,
  // which is byte 32 of the slice.
  pass.fetch_sequencer.sequencer.projection = {{{label_tag("h"), 2, 8}, {label_tag("w"), 8, 1}}, 0};
  pass.fetch_sequencer.sequencer.target_tail_shape_alignment = 8;
  pass.fetch_sequencer.padding = npu_ir::fetch::padding::AllSlice{npu_ir::fetch::slice_padding::None{}};
  auto network = npu_ir::make_fetch_network(two_slices_of_rows(2), ElementKind::Float32,
                                            npu_ir_common::DirectBroadcast{}, 1, true, nullptr);
  if (!network) ADD_FAILURE() << network.error().long_form();
  // The stream carries two rows for each slice and the destination has three, so the third row of
  // the output is not written.
  auto unit = npu_ir::CommitUnit::build(network->output_shape, two_slices_of_rows(3), ElementKind::Float32, {});
  if (!unit) ADD_FAILURE() << unit.error().long_form();
  pass.fetch_network = *network;
  pass.commit_unit = *unit;
  return pass;
}

// The tensors of one operator call: index 1 is the input and index 2 the shared output. Tests
// change `inputs` or add tensors on their own copy before running it.
struct TuOpsOperator {
  TensorLikeMap tensors;
  std::vector<TensorIndex> inputs = {TensorIndex{1}};

  TuOpsOperator() {
    // 2 slices of 2 rows of 8 floats make the 128 bytes of the ramp; the three-row output below
    // takes 192.
    tensors.insert(TensorIndex{1}, TensorLike::with_buffer(two_slices_of_rows(2), ElementKind::Float32,
                                                           IrBuffer::from_vec(byte_ramp(128)))
                                       .value());
    tensors.insert(TensorIndex{2}, TensorLike(two_slices_of_rows(3), ElementKind::Float32));
  }

  // Const, and the commits go to the returned buffer: a second run on the same object starts again
  // from the stored output, which PassesCommitIntoTheSharedOutput relies on.
  base::Result<IrBuffer, base::Report> run(const std::vector<npu_ir::TensorUnit>& passes) const {
    return calculate_low_level_tu_ops(tensors, inputs, TensorIndex{2}, passes);
  }
  // A run that succeeds yields "a buffer", so an expected refusal that does not happen shows up as
  // a readable mismatch, without asking a good result for its error.
  std::string failure(const std::vector<npu_ir::TensorUnit>& passes) const {
    const auto result = run(passes);
    return result ? std::string("a buffer") : result.error().message();
  }
};

// Each slice's 64 input bytes in its first two rows of 32, its third row zero.
std::vector<uint8_t> committed_copy() {
  const std::vector<uint8_t> input = byte_ramp(128);
  std::vector<uint8_t> expected(192, 0);
  // The input advances 64 bytes a slice but the output 96: slice 1 copies input bytes 64..127 to
  // 96..159, and bytes 160..191 stay zero.
  for (size_t p = 0; p < 2; ++p) std::copy_n(input.begin() + 64 * p, 64, expected.begin() + 96 * p);
  return expected;
}

TEST(LowLevelTuOps, PassesCommitIntoTheSharedOutput) {
  // Named, so that the override lasts until the end of the test; an unnamed temporary would be
  // destroyed at the end of this statement.
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  const TuOpsOperator op;
  const auto copied = op.run({copy_pass()});
  ASSERT_TRUE(copied) << copied.error().long_form();
  EXPECT_EQ(bytes_of(*copied), committed_copy());
  // A commit without an output alignment runs its stages and writes nothing.
  npu_ir::TensorUnit silent = copy_pass();
  silent.commit_unit.output_tail_shape_alignment = 0;
  TuOpsOperator twice = op;
  // Each pass takes its own input from the list, so two passes that read the same tensor need it
  // listed twice.
  twice.inputs = {TensorIndex{1}, TensorIndex{1}};
  const auto after_silent = twice.run({copy_pass(), silent});
  ASSERT_TRUE(after_silent) << after_silent.error().long_form();
  EXPECT_EQ(bytes_of(*after_silent), committed_copy());
  // The check above would also hold if the silent pass had written, since it carries the same rows
  // as the first pass. Run alone, it has to leave all 192 bytes zero.
  EXPECT_EQ(bytes_of(op.run({silent}).value()), std::vector<uint8_t>(192, 0));
}

TEST(LowLevelTuOps, ARegisterFileWriteLeavesTheOutputAlone) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  // The commit unit of copy_pass stays set, so the zero output below shows that a pass writing to
  // the register file does not go on to commit.
  npu_ir::TensorUnit write = copy_pass();
  npu_ir::WriteToRegisterFile target;
  target.element_type = ElementKind::Float32;
  // In bytes: the two rows of 8 floats that each slice fetches fill 64, one row to a flit of 32.
  target.rf_size = 64;
  target.flit_size = 32;
  target.write_flits_per_period = 1;
  target.write_valid_flits_per_period = 1;
  write.write_to_tensor_register_file = npu_ir::tensor_register_file_write::Some{target, 1};
  const auto result = TuOpsOperator().run({write});
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(bytes_of(*result), std::vector<uint8_t>(192, 0));
}

// A register-file write pass and an operation-unit pass over two slices of RawInt8: the first
// writes kRows filter rows of kDepth values into the tensor register file, the second fetches
// kPositions input rows of kDepth values, feeds them unchanged and commits, for every slice,
// input row h and filter row n, the wrapped sum of x[h][k] * w[n][k] over k (column major: the
// filter rows innermost).
constexpr uint64_t kPositions = 2;
constexpr uint64_t kRows = 8;
constexpr uint64_t kDepth = 64;

npu_ir_common::TaggedShape tagged(const char* label, uint64_t size) { return TaggedShape{{{label_tag(label), size}}}; }

// Sets the fetch, the network and the register-file target and leaves the commit unit at its
// default, since the pass ends in the register file. dot_product_pass has to follow it in the same
// call to find these rows.
npu_ir::TensorUnit filter_write_pass() {
  npu_ir::TensorUnit pass;
  pass.fetch_sequencer = testing::rows_fetch(ElementKind::RawInt8, kRows, kDepth);
  pass.fetch_network = testing::rows_network(ElementKind::RawInt8, kRows, kDepth);
  npu_ir::WriteToRegisterFile target;
  target.element_type = ElementKind::RawInt8;
  // 8 rows of 64 one-byte values are 512 bytes for each slice; a row spans two flits of 32.
  target.rf_size = kRows * kDepth;
  target.flit_size = 32;
  target.write_flits_per_period = 1;
  target.write_valid_flits_per_period = 1;
  pass.write_to_tensor_register_file = npu_ir::tensor_register_file_write::Some{target, kRows};
  return pass;
}

// Builds the feed buffer, the register-file read and the dot product engine. The feed has to be
// filled in before the engine, whose input shape is derived from it. The shape of the resulting
// sums is taken from this unit by both dot_product_pass and dot_products, so the commit and the
// output tensor agree.
npu_ir::OperationUnit dot_product_unit() {
  npu_ir::OperationUnit unit;
  npu_ir::FeedBuffer& feed = unit.feed_buffer;
  feed.input_shape = BufferShape{npu_ir_common::TaggedShape{npu_ir_common::chip_axis_list(false)},
                                 npu_ir_common::TaggedShape{npu_ir_common::cluster_axis_list(false)},
                                 tagged("p", 2),
                                 tagged("h", kPositions),
                                 tagged("w", kDepth),
                                 kDepth};
  feed.element_type = ElementKind::RawInt8;
  feed.operations = {npu_ir::feed_buffer_operation::Slice{0}};
  feed.sliding = npu_ir::Sliding{kDepth, {1}, 1};
  // Every input row meets the same filter rows: the read repeats them over the input's rows.
  npu_ir::Sequencer& read = unit.tensor_register_file_sequencer.sequencer;
  read.element_type = ElementKind::RawInt8;
  // One row of 64 values for each slice; the eight filter rows are not in this shape but come in
  // through mac_rows_axes below.
  read.source_shape = BufferShape{{}, {}, tagged("p", 2), {}, tagged("k", kDepth), kDepth};
  // A stride of 0 makes "h" repeat the read: (h, f, k) takes element k whatever h is, so both
  // input rows meet element 5 at k = 5.
  read.projection = {{{label_tag("h"), kPositions, 0}, {label_tag("f"), 1, 0}, {label_tag("k"), kDepth, 1}}, 0};
  read.target_tail_shape_alignment = kDepth;
  unit.tensor_register_file_sequencer.mac_rows_axes = {{label_tag("n"), kRows}};
  npu_ir::DotProductEngine& engine = unit.dot_product_engine;
  // Derived from the feed as configured above; a change to the feed's shape, operations or sliding
  // made after this line would not reach the engine.
  engine.input_shape = npu_ir::output_shape(feed).value();
  engine.input_element_type = ElementKind::RawInt8;
  engine.filter_element_type = ElementKind::RawInt8;
  engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{1};
  // The same axis "n" of 8 as in the register-file read, so that each filter row read there has
  // its row of sums here.
  engine.mac_rows_axes = {{label_tag("n"), kRows}};
  // This order puts the sum of (p, h, n) at p * 16 + h * 8 + n, the order in which
  // expected_dot_products appends: p = 1, h = 1, n = 3 is value 27 of 32.
  engine.acc_major_mode = npu_ir::AccMajorMode::ColMajor;
  return unit;
}

npu_ir::TensorUnit dot_product_pass() {
  npu_ir::TensorUnit pass;
  pass.fetch_sequencer = testing::rows_fetch(ElementKind::RawInt8, kPositions, kDepth);
  pass.fetch_network = testing::rows_network(ElementKind::RawInt8, kPositions, kDepth);
  pass.operation_unit = dot_product_unit();
  const BufferShape sums = npu_ir::output_shape(*pass.operation_unit).value();
  // The stream and the destination are both described by `sums`, so the commit stores the values
  // in the order the engine gives them, as 32-bit words.
  auto unit = npu_ir::CommitUnit::build(npu_ir_common::MultiShape::from_buffer_shape(sums, true).value(), sums,
                                        ElementKind::RawInt32, {});
  if (!unit) ADD_FAILURE() << unit.error().long_form();
  pass.commit_unit = *unit;
  return pass;
}

// The committed sums of the two passes over `filter` (2 x kRows x kDepth) and `input`
// (2 x kPositions x kDepth).
std::vector<int32_t> dot_products(const std::vector<int8_t>& filter, const std::vector<int8_t>& input) {
  // Runs both passes in one call, because the second needs the register file the first has filled,
  // and returns the output as 32-bit sums.
  const BufferShape sums = npu_ir::output_shape(dot_product_unit()).value();
  TensorLikeMap tensors;
  const auto bytes = [](const std::vector<int8_t>& values) {
    // The conversion to uint8_t is modulo 256 and keeps the bit pattern: -1 is stored as 255,
    // which the RawInt8 tensor reads as -1 again.
    return IrBuffer::from_vec(std::vector<uint8_t>(values.begin(), values.end()));
  };
  tensors.insert(
      TensorIndex{1},
      TensorLike::with_buffer(two_slices_of_rows(kRows, kDepth), ElementKind::RawInt8, bytes(filter)).value());
  tensors.insert(
      TensorIndex{2},
      TensorLike::with_buffer(two_slices_of_rows(kPositions, kDepth), ElementKind::RawInt8, bytes(input)).value());
  tensors.insert(TensorIndex{3}, TensorLike(sums, ElementKind::RawInt32));
  // The order follows the passes: the filter write fetches first and takes tensor 1, the dot
  // product pass then takes tensor 2.
  const std::vector<TensorIndex> inputs = {TensorIndex{1}, TensorIndex{2}};
  const std::vector<npu_ir::TensorUnit> passes = {filter_write_pass(), dot_product_pass()};
  const auto result = calculate_low_level_tu_ops(tensors, inputs, TensorIndex{3}, passes);
  // The ASSERT macros cannot be used in a function that returns a value. The empty vector also
  // fails the caller's comparison with the 32 expected sums.
  if (!result) {
    ADD_FAILURE() << result.error().long_form();
    return {};
  }
  const std::vector<uint8_t> committed = bytes_of(*result);
  std::vector<int32_t> values(committed.size() / 4);
  // Copied, because reading the byte vector through an int32_t pointer would break the aliasing
  // rules.
  std::memcpy(values.data(), committed.data(), committed.size());
  return values;
}

// The same sums in plain loops: per slice p, input row h, filter row n.
std::vector<int32_t> expected_dot_products(const std::vector<int8_t>& filter, const std::vector<int8_t>& input) {
  std::vector<int32_t> sums;
  for (uint64_t p = 0; p < 2; ++p) {
    for (uint64_t h = 0; h < kPositions; ++h) {
      for (uint64_t n = 0; n < kRows; ++n) {
        // Unsigned, so that wrapping is defined: a product of -3 is added as 2^32 - 3, and with 5
        // the sum comes back to 2. At this depth the magnitude is at most 64 * 128 * 128 = 2^20,
        // well inside int32_t.
        uint32_t sum = 0;
        for (uint64_t k = 0; k < kDepth; ++k) {
          // Rows are counted across the slices: for p = 1 the input starts at row 2 (value 128)
          // and the filter at row 8 (value 512), so each slice meets its own filter rows.
          sum += static_cast<uint32_t>(int32_t{input[(p * kPositions + h) * kDepth + k]} *
                                       int32_t{filter[(p * kRows + n) * kDepth + k]});
        }
        sums.push_back(static_cast<int32_t>(sum));
      }
    }
  }
  return sums;
}

TEST(LowLevelTuOps, ALaterPassReadsTheRegisterFileAnEarlierOneWrote) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  std::mt19937 random(48);
  // Drawn as int and narrowed, since the standard does not allow int8_t as the type of this
  // distribution. The range covers every int8_t value.
  std::uniform_int_distribution<int> values(-128, 127);
  // Captures the generator by reference, so each call continues the sequence; a copy would restart
  // it and make `filter` and `other` equal.
  const auto random_values = [&](uint64_t count) {
    std::vector<int8_t> out(count);
    for (int8_t& value : out) value = static_cast<int8_t>(values(random));
    return out;
  };
  const std::vector<int8_t> input = random_values(2 * kPositions * kDepth);
  const std::vector<int8_t> filter = random_values(2 * kRows * kDepth);
  const std::vector<int32_t> first = dot_products(filter, input);
  EXPECT_EQ(first, expected_dot_products(filter, input));
  // Other filter rows written by the first pass change the second pass's sums with them.
  std::vector<int8_t> other = random_values(2 * kRows * kDepth);
  // Weight k = 0 of filter row 0 in slice 0: it enters the sums with p = 0 and n = 0, for both
  // input rows.
  other[0] = -128;
  const std::vector<int32_t> second = dot_products(other, input);
  EXPECT_EQ(second, expected_dot_products(other, input));
  // Makes sure the two filters can be told apart by their sums; otherwise both comparisons could
  // pass with the first filter's rows still in use.
  EXPECT_NE(first, second);
}

TEST(LowLevelTuOps, TheAdderTreeRunsBeforeOrAfterTheVectorSide) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  // Both stages are set up to be refused, each with its own message, so the message tells which of
  // them ran first.
  npu_ir::TensorUnit pass = copy_pass();
  pass.global_adder_tree.emplace();
  pass.global_adder_tree->element_type = ElementKind::RawInt8;
  pass.vector_engine.emplace();
  // No vector register file unit is set on this pass, so TuAdd has no operands to take.
  pass.vector_engine->operation = npu_ir::VectorEngineOperation::TuAdd;
  EXPECT_EQ(TuOpsOperator().failure({pass}), "unsupported contraction GatAdd for element type raw_i8");
  pass.gat_after_ve = true;
  EXPECT_EQ(TuOpsOperator().failure({pass}), "the vector engine's TuAdd needs the register buffers");
}

// The vector side: the vector register file loaded from the bias, one operand cut for each
// present read indexer, the vector engine adding it to the stream before the commit.
TEST(LowLevelTuOps, TheVectorEngineTakesItsOperandsFromTheBias) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  npu_ir::TensorUnit pass = copy_pass();
  npu_ir::VectorRegisterFileUnit unit;
  npu_ir::LoadRegisterFile& load = unit.load_vector_register_file.load_register_file;
  // The load has a fetch and a network of its own, separate from those of the pass; they bring in
  // the bias and not the main input.
  load.fetch_sequencer = testing::rows_fetch(ElementKind::Float32);
  load.fetch_network = testing::rows_network(ElementKind::Float32);
  load.write_to_rf.element_type = ElementKind::Float32;
  // The bias holds 16 floats for each slice, which are 64 bytes.
  load.write_to_rf.rf_size = 64;
  load.write_to_rf.flit_size = 32;
  load.write_to_rf.write_flits_per_period = 1;
  load.write_to_rf.write_valid_flits_per_period = 1;
  npu_ir::VectorRegisterFileIndexer indexer;
  // Reads the register file with the projection that fetched the bias, so that value i of the bias
  // meets value i of the stream.
  indexer.sequencer = load.fetch_sequencer.sequencer;
  // The first place is empty and yields no operand; the second gives the one operand that TuAdd
  // adds.
  unit.vector_register_file_sequencer.read_indexer = {std::nullopt, indexer};
  pass.vector_register_file_unit = unit;
  pass.vector_engine.emplace();
  pass.vector_engine->input_shape = two_slices_of_rows(2);
  pass.vector_engine->element_type = ElementKind::Float32;
  pass.vector_engine->operation = npu_ir::VectorEngineOperation::TuAdd;

  TuOpsOperator op;
  std::vector<float> bias(32);
  for (size_t i = 0; i < bias.size(); ++i) bias[i] = 0.5F * static_cast<float>(i);
  op.tensors.insert(TensorIndex{3}, TensorLike::with_buffer(two_slices_of_rows(2), ElementKind::Float32,
                                                            IrBuffer::from_vec(std::vector<float>(bias)))
                                        .value());
  // Tensor 3 is already in the map, but `inputs` still lists just tensor 1: the bias is found
  // through the input list, not by being present.
  EXPECT_EQ(op.failure({pass}), "no bias tensor");
  // The main fetch takes the first entry and the bias load the next, so the order matters.
  op.inputs = {TensorIndex{1}, TensorIndex{3}};
  const auto result = op.run({pass});
  ASSERT_TRUE(result) << result.error().long_form();
  const std::vector<uint8_t> input = byte_ramp(128);
  std::vector<float> words(32);
  std::memcpy(words.data(), input.data(), 128);
  std::vector<float> expected(48, 0.0F);
  for (size_t p = 0; p < 2; ++p) {
    // A slice holds 16 floats in the input and the bias but 24 in the output: slice 1 adds
    // words[16] and bias[16] = 8.0 into expected[24], and the last 8 floats of each slice stay
    // zero.
    for (size_t i = 0; i < 16; ++i) expected[24 * p + i] = words[16 * p + i] + bias[16 * p + i];
  }
  std::vector<float> committed(48);
  std::memcpy(committed.data(), bytes_of(*result).data(), 192);
  EXPECT_EQ(committed, expected);
}

TEST(LowLevelTuOps, TheInputCursorPassesOverMissingInputsAndRefusesTooFew) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  TuOpsOperator missing;
  // Nothing is stored under 7, so the fetch goes on to tensor 1 and gives the usual copy.
  missing.inputs = {TensorIndex{7}, TensorIndex{1}};
  const auto fetched = missing.run({copy_pass()});
  ASSERT_TRUE(fetched) << fetched.error().long_form();
  EXPECT_EQ(bytes_of(*fetched), committed_copy());
  // With neither index in the map the list runs out, and the pass is refused instead of fetching
  // nothing.
  missing.inputs = {TensorIndex{7}, TensorIndex{8}};
  EXPECT_EQ(missing.failure({copy_pass()}), "no input tensor");
  npu_ir::TensorUnit interleaved = copy_pass();
  // An interleaved fetch needs more than the one input listed here.
  interleaved.fetch_sequencer.interleave = true;
  EXPECT_EQ(TuOpsOperator().failure({interleaved}), "no input tensor");
  npu_ir::TensorUnit filtered = copy_pass();
  // The pass's own fetch uses up the one input, which leaves none for the filter load; the message
  // names the filter and not the input.
  filtered.load_tensor_register_file.emplace();
  EXPECT_EQ(TuOpsOperator().failure({filtered}), "no filter tensor");
  // With no passes and no inputs, the output index is still looked up, and a missing output is an
  // error.
  EXPECT_EQ(calculate_low_level_tu_ops(TuOpsOperator().tensors, {}, TensorIndex{9}, {}).error().message(),
            "no tensor exists for 9");
}

}  // namespace
}  // namespace npu_executor_common
