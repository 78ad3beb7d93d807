// The store commands through the command entry: StoTrf packs each slice's share of its input
// and loads the tensor register file, StoTab commits the fetched table (its table_dup_count and
// key_element_type not read); and the vector register file's row writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/command/command_entry.h"
#include "npu-executor-common/command/store_commands.h"
#include "npu-ir/tu_commands/command.h"
#include "tu_stage_support.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using testing::byte_ramp;
using testing::bytes_of;
using testing::label_tag;
using testing::sliced_config;

TensorLike tensor_of(BufferShape shape, ElementKind kind, std::vector<uint8_t> bytes = {}) {
  TensorLike tensor(std::move(shape), kind);
  if (!bytes.empty()) tensor.buffer = IrBuffer::from_vec(std::move(bytes));
  return tensor;
}

// One input of a counting byte ramp, one output.
struct StoreFixture {
  TensorLikeMap tensors;
  npu_ir::CommandContext context;
  npu_ir::CommandOutputs outputs{TensorIndex{10}, {}, std::nullopt};
  std::vector<uint8_t> input;

  StoreFixture(ElementKind kind, const BufferShape& input_shape, const BufferShape& output_shape)
      : input(byte_ramp(input_shape.size_in_bytes(kind).value())) {
    tensors.insert(TensorIndex{1}, tensor_of(input_shape, kind, input));
    tensors.insert(TensorIndex{10}, tensor_of(output_shape, kind));
    context.sram_inputs = {TensorIndex{1}};
  }
  std::vector<uint8_t> run(const npu_ir::Command& command) const {
    const auto slots = calculate_morvanth_command(tensors, command, context, outputs);
    if (!slots) {
      ADD_FAILURE() << slots.error().long_form();
      return {};
    }
    return bytes_of(slots->at(0));
  }
};

TEST(StoreCommands, StoTrfPacksEachSlicesShareAndLoadsTheRegisterFile) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  // A source of 16 bytes a slice read from an input of 32 bytes a slice: the packed buffer holds
  // input bytes 0..16 then 32..48.
  StoreFixture fixture(ElementKind::RawInt8, testing::two_slices_of_rows(2, 16), testing::two_slices_of_rows(1, 16));
  npu_ir::CommandStoTrf store;
  npu_ir::LoadRegisterFile& load = store.load_tensor_register_file.load_register_file;
  load.fetch_sequencer = testing::rows_fetch(ElementKind::RawInt8, 1, 16);
  load.fetch_network = testing::rows_network(ElementKind::RawInt8, 1, 16);
  load.write_to_rf.element_type = ElementKind::RawInt8;
  load.write_to_rf.rf_size = 16;
  load.write_to_rf.flit_size = 8;
  load.write_to_rf.write_flits_per_period = 1;
  load.write_to_rf.write_valid_flits_per_period = 1;
  std::vector<uint8_t> expected(fixture.input.begin(), fixture.input.begin() + 16);
  expected.insert(expected.end(), fixture.input.begin() + 32, fixture.input.begin() + 48);
  EXPECT_EQ(fixture.run(npu_ir::command::StoTrf{store}), expected);
}

TEST(StoreCommands, StoTabCommitsTheFetchedTable) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  StoreFixture fixture(ElementKind::Float32, testing::two_slices_of_rows(), testing::two_slices_of_rows());
  npu_ir::CommandStoTab store;
  store.fetch_sequencer = testing::rows_fetch(ElementKind::Float32);
  store.fetch_network = testing::rows_network(ElementKind::Float32);
  // The stream of one slice's rows committed into the rows of every slice.
  const BufferShape rows = testing::two_slices_of_rows();
  BufferShape slice_rows = rows;
  slice_rows.partitioning_shape.inner.clear();
  auto unit = npu_ir::CommitUnit::build(npu_ir_common::MultiShape::from_buffer_shape(slice_rows, true).value(), rows,
                                        ElementKind::Float32, {});
  ASSERT_TRUE(unit) << unit.error().long_form();
  store.commit_unit = *unit;
  EXPECT_EQ(fixture.run(npu_ir::command::StoTab{store}), fixture.input);
  store.table_dup_count = 3;
  store.key_element_type = ElementKind::RawInt16;
  EXPECT_EQ(fixture.run(npu_ir::command::StoTab{store}), fixture.input);
}

TEST(StoreCommands, StoVrfWritesTheFetchedRowsFromTheRowOffset) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  StoreFixture fixture(ElementKind::RawInt8, testing::two_slices_of_rows(2, 32), testing::two_slices_of_rows(4, 32));
  npu_ir::CommandStoVrf store;
  store.fetch_sequencer = testing::rows_fetch(ElementKind::RawInt8, 2, 32);
  store.fetch_network = testing::rows_network(ElementKind::RawInt8, 2, 32);
  store.vrf_element_type = ElementKind::RawInt8;
  store.output_shape = npu_ir_common::MultiShape::from_buffer_shape(testing::two_slices_of_rows(2, 32), true).value();
  // The second fetched row of every slice, written as the slot's third row.
  store.write_skip_flit_count = 1;
  store.write_row_count = 1;
  store.write_row_offset = 64;
  std::vector<uint8_t> expected(256, 0);
  for (std::size_t s = 0; s < 2; ++s) {
    std::copy_n(fixture.input.begin() + 64 * s + 32, 32, expected.begin() + 128 * s + 64);
  }
  EXPECT_EQ(fixture.run(npu_ir::command::StoVrf{store}), expected);
}

TEST(StoreCommands, VrfRowsLandRowStrideApart) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  const uint64_t width = npu_config::global_config().fetch_network_width;
  ASSERT_EQ(width, 32U);
  // Two rows a slice, numbered 1, 2 and 11, 12.
  std::vector<uint8_t> rows;
  for (const int row : {1, 2, 11, 12}) rows.insert(rows.end(), 32, static_cast<uint8_t>(row));
  const IrBuffer source = IrBuffer::from_vec(std::vector<uint8_t>(rows));
  const auto written = [&](uint64_t offset, uint64_t stride, uint64_t n) {
    IrBuffer destination = IrBuffer::from_vec(std::vector<uint8_t>(256, 0xEE));
    write_vrf_rows(source, destination, offset, stride, n);
    std::vector<uint8_t> marks;
    const std::vector<uint8_t> bytes = bytes_of(destination);
    for (std::size_t k = 0; k < bytes.size(); k += 32) marks.push_back(bytes[k]);
    return marks;
  };
  const std::vector<uint8_t> consecutive = {0xEE, 1, 2, 0xEE, 0xEE, 11, 12, 0xEE};
  EXPECT_EQ(written(32, 0, 64), consecutive);
  EXPECT_EQ(written(32, 1, 64), consecutive);
  EXPECT_EQ(written(0, 2, 64), (std::vector<uint8_t>{1, 0xEE, 2, 0xEE, 11, 0xEE, 12, 0xEE}));
  EXPECT_EQ(written(0, 1, 0), std::vector<uint8_t>(8, 0xEE));
  EXPECT_EQ(base::testing::panic_message([&] { (void)written(0, 1, 16); }),
            "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(base::testing::panic_message([&] { (void)written(96, 1, 64); }),
            "range end index 160 out of range for slice of length 128");
}

}  // namespace
}  // namespace npu_executor_common
