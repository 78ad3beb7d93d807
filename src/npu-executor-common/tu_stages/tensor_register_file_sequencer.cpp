/*
 * Gives the filter that a tensor register-file sequencer reads, in one of two ways. Packed 4-bit
 * values that are not widened are gathered byte by byte into a fresh buffer, while other reads
 * become a strided view over the register file's data. Both ways use the same projection, the
 * record's read axes with the mac-row axes inserted at the tail's start, and both cut the data
 * into equal parts, one for each slice of every cluster and chip. Lengths or axes that do not fit
 * panic, while a negative offset is returned as a report.
 */
#include "npu-executor-common/tu_stages/tensor_register_file_sequencer.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-ir/tu_commands/register_file_reads.h"

namespace npu_executor_common {
namespace register_file_sequencer_detail {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::StridedAxes;
using npu_ir_common::StridedAxis;

// Negative positions are refused with this report before they are used as unsigned, where they
// would turn into huge indices.
base::Report negative_offset() { return base::Report("out of range integral type conversion attempted"); }

uint64_t slice_count() {
  const npu_config::Config& config = npu_config::global_config();
  // The first factor is widened so that the whole product is taken in 64 bits; 64 slices, 2
  // clusters and 1 chip give 128.
  const uint64_t slices = uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
  if (slices == 0) base::panic_divide_by_zero();
  return slices;
}

// The filter as a strided view of the register file: whole slices row-major outside, the
// projection inside.
base::Result<npu_ir_common::TensorLike, base::Report> view_of(const npu_ir_common::BufferShape& shape,
                                                              const npu_ir_common::ElementType& type,
                                                              const StridedAxes& axes, IrBuffer register_file) {
  const uint64_t n = type.storage_elements_in_bytes(register_file.len());
  const uint64_t slices = slice_count();
  if (n % slices != 0) base::panic_unwrap_none();
  const uint64_t per_slice = n / slices;
  npu_ir_common::BufferStridedShape strided;
  const std::array<const npu_ir_common::TaggedShape*, 3> outer = {&shape.chip_shape, &shape.cluster_shape,
                                                                  &shape.partitioning_shape};
  std::array<npu_ir_common::StridedAxes*, 3> outer_parts = {&strided.chip_shape, &strided.cluster_shape,
                                                            &strided.partitioning_shape};
  // Strides count elements and grow from the innermost partitioning axis outwards. With 1000
  // elements per slice, a partitioning axis of 4 and a cluster axis of 2, those strides are 1000
  // and 4000, and the chip axes start at 8000.
  int64_t stride = static_cast<int64_t>(per_slice);
  for (size_t part = outer.size(); part-- > 0;) {
    const auto& axes_of_part = outer[part]->inner;
    outer_parts[part]->axes.resize(axes_of_part.size());
    for (size_t i = axes_of_part.size(); i-- > 0;) {
      outer_parts[part]->axes[i] = StridedAxis{axes_of_part[i].tag, axes_of_part[i].size, stride};
      stride *= static_cast<int64_t>(axes_of_part[i].size);
    }
  }
  const size_t inner = shape.in_slice_shape.inner.size() + shape.tail_shape.inner.size();
  // The axes are paired by order alone below, so a different count would run past the end or leave
  // strides unused.
  if (axes.axes.size() != inner) {
    base::panic_assert_eq_failed(std::to_string(axes.axes.size()), std::to_string(inner),
                                 "the read's axes differ from the filter's in-slice and tail axes");
  }
  size_t next = 0;
  for (const auto& [part, tagged] :
       {std::pair{&strided.in_slice_shape, &shape.in_slice_shape}, std::pair{&strided.tail_shape, &shape.tail_shape}}) {
    // Tag and size come from the filter's shape and only the stride from the read; `next` runs on
    // from the in-slice axes into the tail.
    for (const auto& axis : tagged->inner) part->axes.push_back({axis.tag, axis.size, axes.axes[next++].stride});
  }
  strided.tail_shape_alignment = shape.tail_shape_alignment;
  if (axes.base < 0) return base::unexpected(negative_offset());
  strided.in_slice_shape.base = axes.base;
  // Becomes one past the farthest element of the view. With base 3, an axis of 4 at stride 10 and
  // one of 2 at stride 1, it is 3 + 1 + 30 + 1 = 35.
  uint64_t reached = static_cast<uint64_t>(axes.base) + 1;
  for (const auto* part : strided.parts()) {
    for (const StridedAxis& axis : part->axes) reached += (axis.size - 1) * static_cast<uint64_t>(axis.stride);
  }
  register_file.set_len(type.storage_size(reached));
  return npu_ir_common::TensorLike::with_buffer(std::move(strided), type, std::move(register_file));
}

// Packed 4-bit filters read as they lie: byte by byte, per slice, from the read's positions
// into the filter's own layout of one value a byte.
base::Result<npu_ir_common::TensorLike, base::Report> gathered(const npu_ir_common::BufferShape& shape,
                                                               const npu_ir_common::ElementType& type,
                                                               const StridedAxes& axes, const IrBuffer& register_file) {
  if (!npu_ir_common::is_packed_int4(type.kind())) base::panic_assertion_failed("output_element_type.is_int4()");
  const uint64_t slices = slice_count();
  const std::span<const uint8_t> source = register_file.as_slice();
  if (source.size() % slices != 0) base::panic_unwrap_none();
  const uint64_t source_slice = source.size() / slices;
  const npu_ir_common::ElementType decoded =
      npu_ir_common::ElementType::int4_decoded_with_zero_point_and_scale(0, 1.0).value();
  // The buffer is sized for the decoded type, although the tensor is returned under `type`.
  IrBuffer destination = IrBuffer::allocate(VL_TRY(shape.size_in_bytes(decoded)));
  const std::span<uint8_t> target = destination.as_mut_slice();
  if (target.size() % slices != 0) base::panic_unwrap_none();
  const uint64_t target_slice = target.size() / slices;
  const StridedAxes places = VL_TRY(shape.in_slice_strides());
  for (uint64_t slice = 0; slice < slices; ++slice) {
    // A walk is used up by one slice, so both begin anew for the next. Their offsets leave out the
    // base, which is added to each step.
    auto [reads, read_base] = axes.offsets();
    auto [writes, write_base] = places.offsets();
    while (true) {
      const std::optional<ptrdiff_t> read = reads->next();
      const std::optional<ptrdiff_t> write = writes->next();
      // Both walks must end together, or a value would have no place or a place no value.
      if (read.has_value() != write.has_value()) base::panic_assert_eq_failed("a read", "a write", "unequal walks");
      if (!read) break;
      const int64_t s = *read + read_base;
      const int64_t d = *write + write_base;
      if (s < 0 || d < 0) return base::unexpected(negative_offset());
      // The bound is one slice, not the whole buffer, so a stray position stops instead of reading
      // the neighbouring slice's bytes.
      if (static_cast<uint64_t>(s) >= source_slice) {
        base::panic_index_out_of_bounds(std::to_string(source_slice), std::to_string(s));
      }
      if (static_cast<uint64_t>(d) >= target_slice) {
        base::panic_index_out_of_bounds(std::to_string(target_slice), std::to_string(d));
      }
      target[slice * target_slice + static_cast<uint64_t>(d)] = source[slice * source_slice + static_cast<uint64_t>(s)];
    }
  }
  return npu_ir_common::TensorLike::with_buffer(shape, type, std::move(destination));
}

}  // namespace
}  // namespace register_file_sequencer_detail

base::Result<npu_ir_common::StridedAxes, base::Report> mac_row_projection(
    const npu_ir::TensorRegisterFileSequencer& sequencer, uint64_t slice_volume) {
  npu_ir_common::StridedAxes axes = VL_TRY(npu_ir::read_projection(sequencer));
  if (VL_TRY(npu_ir::mac_rows(sequencer)) <= 1) return axes;
  const size_t position = VL_TRY(npu_ir::tail_start(sequencer));
  // The rows follow one another a slice volume apart, so the innermost row axis steps by that
  // much.
  uint64_t stride = slice_volume;
  if (sequencer.sequencer.element_type.kind() == npu_ir_common::ElementKind::DoubleInt4 && sequencer.int4_to_int8) {
    // A widened DoubleInt4 read steps twice as far: a slice volume of 100 gives a first row stride
    // of 200.
    stride *= 2;
  }
  // Walking backwards while inserting at one fixed position keeps the row axes in their listed
  // order. Row axes of 2 and 4 over a slice volume of 100 get the strides 400 and 100.
  for (auto axis = sequencer.mac_rows_axes.rbegin(); axis != sequencer.mac_rows_axes.rend(); ++axis) {
    axes.axes.insert(axes.axes.begin() + static_cast<ptrdiff_t>(position),
                     npu_ir_common::StridedAxis{axis->tag, axis->size, static_cast<int64_t>(stride)});
    stride *= axis->size;
  }
  return axes;
}

base::Result<npu_ir_common::TensorLike, base::Report> calculate_tensor_register_file_sequencer(
    const npu_ir::TensorRegisterFileSequencer& sequencer, const npu_ir_common::IrBuffer& register_file) {
  using namespace register_file_sequencer_detail;
  const uint64_t slice_volume = VL_TRY(sequencer.sequencer.source_shape.slice_volume());
  // A register file of a type the sequencer does not read breaks the command: it stops, where the
  // record's own derivations only refuse.
  const base::Result<npu_ir_common::ElementType, base::Report> read_type = npu_ir::register_element_type(sequencer);
  if (!read_type) base::panic_unreachable();
  const npu_ir_common::BufferShape shape = VL_TRY(npu_ir::output_shape(sequencer));
  const npu_ir_common::ElementType& type = *read_type;
  const npu_ir_common::StridedAxes axes = VL_TRY(mac_row_projection(sequencer, slice_volume));
  const ElementKind stored = sequencer.sequencer.element_type.kind();
  const bool packed = stored == ElementKind::RawInt4 || stored == ElementKind::Int4;
  // Packed values that stay 4-bit leave here, so from this line on `packed` implies widening.
  if (packed && !sequencer.int4_to_int8) return gathered(shape, type, axes, register_file);
  const bool copied = sequencer.int4_to_int8 && (packed || stored == ElementKind::DoubleInt4);
  // Widened 4-bit reads start from the register file's plain bytes, the other kinds from the
  // buffer object itself. view_of takes its buffer by value because it sets a new length on it.
  IrBuffer source = copied ? IrBuffer::from_bytes(register_file.as_slice()) : register_file;
  return view_of(shape, type, axes, std::move(source));
}

}  // namespace npu_executor_common
