// Register files on the host: the flit writer with its valid-flit periods and interleaved
// placement, the image of a write from fetched data, the present inputs' buffers, and the
// gathering of a vector register-file operand with the operands before rf_offset refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/tu_stages/register_file_load.h"
#include "npu-executor-common/tu_stages/register_file_operands.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/register_file_records.h"
#include "npu-ir/tu_commands/vector_register_file_unit.h"
#include "tu_stage_support.h"

namespace npu_executor_common {
namespace {

using npu_ir::WriteToRegisterFile;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using testing::byte_ramp;
using testing::bytes_of;
using testing::label_tag;
using testing::sliced_config;

WriteToRegisterFile flits_of(uint64_t flit_size, uint64_t period, uint64_t valid) {
  WriteToRegisterFile write;
  write.element_type = ElementKind::RawInt8;
  write.flit_size = flit_size;
  write.write_flits_per_period = period;
  write.write_valid_flits_per_period = valid;
  return write;
}

// Flit j of every slice of `flit` bytes, each byte the flit's number plus 1 plus 100 for slice 1.
std::vector<uint8_t> numbered_flits(uint64_t slices, uint64_t flits, uint64_t flit) {
  std::vector<uint8_t> bytes;
  for (uint64_t s = 0; s < slices; ++s) {
    for (uint64_t j = 0; j < flits; ++j) bytes.insert(bytes.end(), flit, static_cast<uint8_t>(1 + j + 100 * s));
  }
  return bytes;
}

std::vector<uint8_t> flit_numbers(const IrBuffer& image, uint64_t flit) {
  std::vector<uint8_t> numbers;
  const std::vector<uint8_t> bytes = bytes_of(image);
  for (std::size_t k = 0; k < bytes.size(); k += flit) numbers.push_back(bytes[k]);
  return numbers;
}

TEST(RegisterFileWrite, ValidFlitsOfEveryPeriodAndTheirPlacement) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  // Periods of 4 flits, 3 of them valid: flits 0, 1, 2, 4, 5, 6 packed from the slice's start,
  // the count restarting in every slice.
  const IrBuffer source = IrBuffer::from_vec(numbered_flits(2, 8, 4));
  IrBuffer image = IrBuffer::allocate(64);
  write_register_file(flits_of(4, 4, 3), source, image, {0, 0, 32}, std::nullopt);
  EXPECT_EQ(flit_numbers(image, 4), (std::vector<uint8_t>{1, 2, 3, 5, 6, 7, 0, 0, 101, 102, 103, 105, 106, 107, 0, 0}));
  // From flit 1 on (4 units into each slice), landing 8 units in.
  IrBuffer shifted = IrBuffer::allocate(64);
  write_register_file(flits_of(4, 1, 1), source, shifted, {4, 8, 8}, std::nullopt);
  EXPECT_EQ(flit_numbers(shifted, 4), (std::vector<uint8_t>{0, 0, 2, 3, 0, 0, 0, 0, 0, 0, 102, 103, 0, 0, 0, 0}));

  // Groups of one flit of the fetch network's width, two groups 8 slots apart.
  const uint64_t width = npu_config::global_config().fetch_network_width;
  const IrBuffer wide = IrBuffer::from_vec(numbered_flits(2, 6, width));
  IrBuffer placed = IrBuffer::allocate(2 * 12 * width);
  write_register_file(flits_of(width, 1, 1), wide, placed, {0, 0, 6 * width}, FlitPlacement{0, 2, 8, 1});
  EXPECT_EQ(flit_numbers(placed, width),
            (std::vector<uint8_t>{1, 3, 5, 0, 0, 0, 0, 0, 2, 4, 6, 0, 101, 103, 105, 0, 0, 0, 0, 0, 102, 104, 106, 0}));

  // A written flit cut short, a range past the slice, and a period of no flits with data.
  EXPECT_EQ(base::testing::panic_message(
                [&] { write_register_file(flits_of(4, 1, 1), source, image, {0, 0, 30}, std::nullopt); }),
            "a written register-file flit holds 2 of its 4 bytes");
  EXPECT_EQ(base::testing::panic_message(
                [&] { write_register_file(flits_of(4, 1, 1), source, image, {8, 0, 32}, std::nullopt); }),
            "range end index 40 out of range for slice of length 32");
  EXPECT_EQ(base::testing::panic_message(
                [&] { write_register_file(flits_of(4, 0, 0), source, image, {0, 0, 4}, std::nullopt); }),
            "a register-file write of no flits per period has data to write");
  write_register_file(flits_of(4, 0, 0), source, image, {0, 0, 0}, std::nullopt);
}

TEST(RegisterFileLoad, FetchesRoutesAndWritesTheImage) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  npu_ir::LoadRegisterFile load;
  load.fetch_sequencer = testing::rows_fetch(ElementKind::RawInt8);
  load.fetch_network = testing::rows_network(ElementKind::RawInt8);
  load.write_to_rf = flits_of(8, 2, 1);
  load.write_to_rf.source_shape =
      npu_ir_common::MultiShape::from_buffer_shape(testing::two_slices_of_rows(), true).value();
  load.write_to_rf.rf_size = 16;
  const std::vector<uint8_t> input = byte_ramp(32);
  const auto image = load_register_file(load, IrBuffer::from_vec(std::vector<uint8_t>(input)), std::nullopt);
  ASSERT_TRUE(image) << image.error().long_form();
  // Rows of the network's 32-byte flit alignment; of each period of two 8-byte flits the first.
  const auto slices_holding = [&](uint64_t slice_bytes, uint64_t from) {
    std::vector<uint8_t> expected(2 * slice_bytes, 0);
    for (uint64_t s = 0; s < 2; ++s) std::copy_n(input.begin() + 16 * s + from, 8, expected.begin() + slice_bytes * s);
    return expected;
  };
  EXPECT_EQ(bytes_of(image->buffer), slices_holding(64, 0)) << fmt::format("{}", image->shape);

  // The same write from data already fetched, 8 units into every slice.
  load.write_to_rf.data_offset = 8;
  load.write_to_rf.rf_size = 8;
  const auto written =
      write_register_file_from_buffer(load.write_to_rf, IrBuffer::from_vec(std::vector<uint8_t>(input)), std::nullopt);
  ASSERT_TRUE(written) << written.error().long_form();
  EXPECT_EQ(bytes_of(written->buffer), slices_holding(32, 8)) << fmt::format("{}", written->shape);

  // A load through a shift of slice groups is refused.
  load.fetch_network.broadcast_kind = npu_ir_common::Dim1LeftwardBroadcast{1, 2};
  EXPECT_EQ(load_register_file(load, IrBuffer::from_vec(std::vector<uint8_t>(input)), std::nullopt).error().message(),
            "Dim1Leftward or Dim1Rightward topology is not yet suppored for LoadTensorRegisterFile");
}

TEST(RegisterFileOperands, PresentBuffersInListOrder) {
  npu_ir_common::TensorLikeMap tensors;
  tensors.insert(TensorIndex{3}, testing::f32({1}, {3.0f}));
  tensors.insert(TensorIndex{5}, testing::f32({1}, {5.0f}));
  const std::vector<TensorIndex> indices = testing::indices({3, 7, 5});
  const std::vector<const IrBuffer*> buffers = present_buffers(indices, tensors);
  ASSERT_EQ(buffers.size(), 2U);
  EXPECT_EQ(buffers[0], &tensors.get(TensorIndex{3}).value()->buffer);
  EXPECT_EQ(buffers[1], &tensors.get(TensorIndex{5}).value()->buffer);
}

TEST(RegisterFileOperands, GathersEachSlicesOperandFromItsBytePosition) {
  npu_config::Config config = sliced_config(1, 2);
  config.ve_max_access_width = 8;
  const npu_config::testing::ScopedConfigOverride configured(config);
  // 16 bytes of RawInt8 per slice, at byte `position` of a register file loaded from byte 16.
  const auto operand = [](int64_t position) {
    npu_ir::VectorRegisterFileIndexer indexer;
    npu_ir::Sequencer& sequencer = indexer.sequencer;
    sequencer.element_type = ElementKind::RawInt8;
    sequencer.projection = {{{label_tag("a"), 16, 1}}, position};
    sequencer.target_tail_shape_alignment = 8;
    sequencer.source_shape.partitioning_shape.inner = {{label_tag("p"), 2}};
    sequencer.source_shape.tail_shape.inner = {{label_tag("a"), 16}};
    sequencer.source_shape.tail_shape_alignment = 8;
    return std::optional<npu_ir::VectorRegisterFileIndexer>(indexer);
  };
  npu_ir::LoadRegisterFile load;
  load.write_to_rf.rf_offset = 16;
  const std::vector<uint8_t> loaded_bytes = byte_ramp(128, 0);
  const IrBuffer loaded = IrBuffer::from_vec(std::vector<uint8_t>(loaded_bytes));
  const auto gathered = [&](int64_t position) {
    const auto result = gather_register_file_operand(operand(position), load, loaded);
    if (!result) return std::vector<uint8_t>{};
    return bytes_of(result->value());
  };
  std::vector<uint8_t> expected(loaded_bytes.begin() + 4, loaded_bytes.begin() + 20);
  expected.insert(expected.end(), loaded_bytes.begin() + 68, loaded_bytes.begin() + 84);
  EXPECT_EQ(gathered(20), expected);
  // Past the loaded part's end the operand reads zeros.
  expected.assign(loaded_bytes.begin() + 56, loaded_bytes.begin() + 64);
  expected.resize(16, 0);
  expected.insert(expected.end(), loaded_bytes.begin() + 120, loaded_bytes.begin() + 128);
  expected.resize(32, 0);
  EXPECT_EQ(gathered(72), expected);
  EXPECT_FALSE(gather_register_file_operand(std::nullopt, load, loaded).value());
  EXPECT_EQ(gather_register_file_operand(operand(8), load, loaded).error().message(),
            "the register-file operand at byte 8 lies before the loaded data at byte 16");
  EXPECT_EQ(gather_register_file_operand(operand(90), load, loaded).error().message(),
            "the register-file operand at byte 90 lies past the 64 bytes loaded from byte 16");
  // Where the operand lies is looked at after the parts are cut: empty loaded data stops first.
  EXPECT_EQ(base::testing::panic_message([&] { (void)gather_register_file_operand(operand(8), load, IrBuffer()); }),
            "chunk size must be non-zero");
}

}  // namespace
}  // namespace npu_executor_common
