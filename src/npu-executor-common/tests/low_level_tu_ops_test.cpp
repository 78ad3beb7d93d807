// The LowLevelTuOps operator: passes of fetch, network and commit writing the shared output,
// a commit without alignment and a register-file write leaving it alone, the stage order that
// gat_after_ve moves, the vector engine's operands from the bias, and the input cursor's
// refusals.
#include "npu-executor-common/command/low_level_tu_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"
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
  pass.fetch_sequencer.sequencer.projection = {{{label_tag("h"), 2, 8}, {label_tag("w"), 8, 1}}, 0};
  pass.fetch_sequencer.sequencer.target_tail_shape_alignment = 8;
  pass.fetch_sequencer.padding = npu_ir::fetch::padding::AllSlice{npu_ir::fetch::slice_padding::None{}};
  auto network = npu_ir::make_fetch_network(two_slices_of_rows(2), ElementKind::Float32,
                                            npu_ir_common::DirectBroadcast{}, 1, true, nullptr);
  if (!network) ADD_FAILURE() << network.error().long_form();
  auto unit = npu_ir::CommitUnit::build(network->output_shape, two_slices_of_rows(3), ElementKind::Float32, {});
  if (!unit) ADD_FAILURE() << unit.error().long_form();
  pass.fetch_network = *network;
  pass.commit_unit = *unit;
  return pass;
}

struct TuOpsOperator {
  TensorLikeMap tensors;
  std::vector<TensorIndex> inputs = {TensorIndex{1}};

  TuOpsOperator() {
    tensors.insert(TensorIndex{1}, TensorLike::with_buffer(two_slices_of_rows(2), ElementKind::Float32,
                                                           IrBuffer::from_vec(byte_ramp(128)))
                                       .value());
    tensors.insert(TensorIndex{2}, TensorLike(two_slices_of_rows(3), ElementKind::Float32));
  }

  base::Result<IrBuffer, base::Report> run(const std::vector<npu_ir::TensorUnit>& passes) const {
    return calculate_low_level_tu_ops(tensors, inputs, TensorIndex{2}, passes);
  }
  std::string failure(const std::vector<npu_ir::TensorUnit>& passes) const {
    const auto result = run(passes);
    return result ? std::string("a buffer") : result.error().message();
  }
};

// Each slice's 64 input bytes in its first two rows of 32, its third row zero.
std::vector<uint8_t> committed_copy() {
  const std::vector<uint8_t> input = byte_ramp(128);
  std::vector<uint8_t> expected(192, 0);
  for (size_t p = 0; p < 2; ++p) std::copy_n(input.begin() + 64 * p, 64, expected.begin() + 96 * p);
  return expected;
}

TEST(LowLevelTuOps, PassesCommitIntoTheSharedOutput) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  const TuOpsOperator op;
  const auto copied = op.run({copy_pass()});
  ASSERT_TRUE(copied) << copied.error().long_form();
  EXPECT_EQ(bytes_of(*copied), committed_copy());
  // A commit without an output alignment runs its stages and writes nothing.
  npu_ir::TensorUnit silent = copy_pass();
  silent.commit_unit.output_tail_shape_alignment = 0;
  TuOpsOperator twice = op;
  twice.inputs = {TensorIndex{1}, TensorIndex{1}};
  const auto after_silent = twice.run({copy_pass(), silent});
  ASSERT_TRUE(after_silent) << after_silent.error().long_form();
  EXPECT_EQ(bytes_of(*after_silent), committed_copy());
  EXPECT_EQ(bytes_of(op.run({silent}).value()), std::vector<uint8_t>(192, 0));
}

TEST(LowLevelTuOps, ARegisterFileWriteLeavesTheOutputAlone) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  npu_ir::TensorUnit write = copy_pass();
  npu_ir::WriteToRegisterFile target;
  target.element_type = ElementKind::Float32;
  target.rf_size = 64;
  target.flit_size = 32;
  target.write_flits_per_period = 1;
  target.write_valid_flits_per_period = 1;
  write.write_to_tensor_register_file = npu_ir::tensor_register_file_write::Some{target, 1};
  const auto result = TuOpsOperator().run({write});
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(bytes_of(*result), std::vector<uint8_t>(192, 0));
}

TEST(LowLevelTuOps, TheAdderTreeRunsBeforeOrAfterTheVectorSide) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  npu_ir::TensorUnit pass = copy_pass();
  pass.global_adder_tree.emplace();
  pass.global_adder_tree->element_type = ElementKind::RawInt8;
  pass.vector_engine.emplace();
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
  load.fetch_sequencer = testing::rows_fetch(ElementKind::Float32);
  load.fetch_network = testing::rows_network(ElementKind::Float32);
  load.write_to_rf.element_type = ElementKind::Float32;
  load.write_to_rf.rf_size = 64;
  load.write_to_rf.flit_size = 32;
  load.write_to_rf.write_flits_per_period = 1;
  load.write_to_rf.write_valid_flits_per_period = 1;
  npu_ir::VectorRegisterFileIndexer indexer;
  indexer.sequencer = load.fetch_sequencer.sequencer;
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
  EXPECT_EQ(op.failure({pass}), "no bias tensor");
  op.inputs = {TensorIndex{1}, TensorIndex{3}};
  const auto result = op.run({pass});
  ASSERT_TRUE(result) << result.error().long_form();
  const std::vector<uint8_t> input = byte_ramp(128);
  std::vector<float> words(32);
  std::memcpy(words.data(), input.data(), 128);
  std::vector<float> expected(48, 0.0F);
  for (size_t p = 0; p < 2; ++p) {
    for (size_t i = 0; i < 16; ++i) expected[24 * p + i] = words[16 * p + i] + bias[16 * p + i];
  }
  std::vector<float> committed(48);
  std::memcpy(committed.data(), bytes_of(*result).data(), 192);
  EXPECT_EQ(committed, expected);
}

TEST(LowLevelTuOps, TheInputCursorRefusesMissingAndTooFewInputs) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  TuOpsOperator missing;
  missing.inputs = {TensorIndex{7}, TensorIndex{1}};
  EXPECT_EQ(missing.failure({copy_pass()}), "no tensor exists for 7");
  npu_ir::TensorUnit interleaved = copy_pass();
  interleaved.fetch_sequencer.interleave = true;
  EXPECT_EQ(TuOpsOperator().failure({interleaved}), "no input tensor");
  npu_ir::TensorUnit filtered = copy_pass();
  filtered.load_tensor_register_file.emplace();
  EXPECT_EQ(TuOpsOperator().failure({filtered}), "no filter tensor");
  EXPECT_EQ(calculate_low_level_tu_ops(TuOpsOperator().tensors, {}, TensorIndex{9}, {}).error().message(),
            "no tensor exists for 9");
}

}  // namespace
}  // namespace npu_executor_common
