// The tensor register-file sequencer: the MAC-row axes of the read, the strided view of the
// register file and the gather of packed 4-bit filters.
#include "npu-executor-common/tu_stages/tensor_register_file_sequencer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::StridedAxis;
using testing::label_tag;

// The hardware that each test below installs through a ScopedConfigOverride. One slice, cluster
// and chip mean that the register file holds a single slice's data, so expected values can be
// written as one flat list. Only the MAC width varies between tests. The global configuration
// itself is copied, not changed.
npu_config::Config one_slice_of_mac(uint32_t mac_width) {
  npu_config::Config config = npu_config::global_config();
  config.num_slices = 1;
  config.num_clusters = 1;
  config.num_chips = 1;
  config.mac_width = mac_width;
  return config;
}

// A read of `width` contiguous elements of `type`.
npu_ir::TensorRegisterFileSequencer read_of(ElementKind type, uint64_t width) {
  // Source and projection name the same axis x at stride 1, and both alignments are 1, so no
  // padding enters the read. The MAC-row axes stay empty, which means one row unless a test sets
  // them.
  npu_ir::TensorRegisterFileSequencer sequencer;
  sequencer.sequencer.element_type = type;
  sequencer.sequencer.source_shape.in_slice_shape.inner = {{label_tag("x"), width}};
  sequencer.sequencer.source_shape.tail_shape_alignment = 1;
  sequencer.sequencer.projection.axes = {StridedAxis{label_tag("x"), width, 1}};
  sequencer.sequencer.target_tail_shape_alignment = 1;
  return sequencer;
}

TEST(TensorRegisterFileSequencerStage, MacRowsStrideOverWholeSliceVolumes) {
  const npu_config::testing::ScopedConfigOverride configured(one_slice_of_mac(64));
  npu_ir::TensorRegisterFileSequencer sequencer = read_of(ElementKind::RawInt8, 64);
  // Two by four gives eight rows. The last axis, s, moves fastest and steps over one volume of 64.
  // A step of r passes all four positions of s, 4 * 64 = 256. The row axes come before the read's
  // own axis, which keeps stride 1.
  sequencer.mac_rows_axes = {{label_tag("r"), 2}, {label_tag("s"), 4}};
  const npu_ir_common::StridedAxes axes = mac_row_projection(sequencer, 64).value();
  ASSERT_EQ(axes.axes.size(), 3U);
  EXPECT_EQ(axes.axes[0].size, 2U);
  EXPECT_EQ(axes.axes[0].stride, 256);
  EXPECT_EQ(axes.axes[1].size, 4U);
  EXPECT_EQ(axes.axes[1].stride, 64);
  EXPECT_EQ(axes.axes[2].stride, 1);
  // One row: no axis is added.
  EXPECT_EQ(mac_row_projection(read_of(ElementKind::RawInt8, 64), 64).value().axes.size(), 1U);
}

TEST(TensorRegisterFileSequencerStage, EightBitFiltersAreViewsOfTheRegisterFile) {
  const npu_config::testing::ScopedConfigOverride configured(one_slice_of_mac(4));
  npu_ir::TensorRegisterFileSequencer sequencer = read_of(ElementKind::RawInt8, 4);
  sequencer.mac_rows_axes = {{label_tag("r"), 2}};
  // Two rows of four reach eight bytes. The trailing 9 and 10 belong to no row and must not show
  // up in the values.
  const IrBuffer register_file = IrBuffer::from_vec(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const auto filter = calculate_tensor_register_file_sequencer(sequencer, register_file);
  // The lines below dereference the result, so a failure has to end the test here.
  ASSERT_TRUE(filter) << filter.error().message();
  EXPECT_EQ(filter->element_type.kind(), ElementKind::RawInt8);
  // The view shares the bytes it reaches: two rows of four, one slice volume apart.
  EXPECT_EQ(filter->buffer.as_slice().data(), register_file.as_slice().data());
  // The destination of copy_to is given its full size beforehand. Row 0 reads bytes 0 to 3 and row
  // 1 reads bytes 4 to 7.
  const auto view = filter->view<int8_t>().value();
  std::vector<int8_t> values(view.size());
  view.copy_to(values);
  EXPECT_EQ(values, (std::vector<int8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(TensorRegisterFileSequencerStage, PackedFourBitFiltersAreGatheredOneValueAByte) {
  const npu_config::testing::ScopedConfigOverride configured(one_slice_of_mac(2));
  // Four values are read from five bytes, so the last byte, 5, is left out of the result.
  const npu_ir::TensorRegisterFileSequencer sequencer = read_of(ElementKind::RawInt4, 4);
  const auto filter =
      calculate_tensor_register_file_sequencer(sequencer, IrBuffer::from_vec(std::vector<uint8_t>{9, 8, 7, 6, 5}));
  ASSERT_TRUE(filter) << filter.error().message();
  // The kind changes from RawInt4 to Int4 with zero point 0, so later steps see a different
  // element type than the command named.
  EXPECT_EQ(filter->element_type.kind(), ElementKind::Int4);
  EXPECT_EQ(filter->element_type.zero_point(), 0);
  const auto bytes = filter->buffer.as_slice();
  // The values 9 and 8 have the top bit of their four bits set and still come out as 9 and 8: the
  // gather does not extend the sign into the rest of the byte.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{9, 8, 7, 6}));
}

// A register file of a type the sequencer does not read is a broken invariant of the command,
// not an error of the read: the operation stops.
TEST(TensorRegisterFileSequencerStage, UnreadRegisterFileTypesStop) {
  const npu_config::testing::ScopedConfigOverride configured(one_slice_of_mac(4));
  // One float kind and two raw integer widths are tried. The 16 bytes passed are enough for four
  // elements even of Float32, so a short buffer is not what stops the read.
  for (const ElementKind kind : {ElementKind::Float32, ElementKind::RawInt5, ElementKind::RawInt16}) {
    // The panic text is the same for each kind, so the kind is streamed into the failure message
    // to tell the rounds apart.
    EXPECT_EQ(base::testing::panic_message([&] {
                (void)calculate_tensor_register_file_sequencer(read_of(kind, 4),
                                                               IrBuffer::from_vec(std::vector<uint8_t>(16)));
              }),
              "internal error: entered unreachable code")
        << fmt::format("{}", npu_ir_common::ElementType(kind));
  }
}

}  // namespace
}  // namespace npu_executor_common
