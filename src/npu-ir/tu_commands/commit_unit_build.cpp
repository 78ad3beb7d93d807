// The commit unit a host kernel builds for its destination: the stream's shape and the
// destination's placement lined up (the stream's partitioning in front of the destination's),
// the commit layout derived for the main context on one channel without conversion, and the
// record verified.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::MultiShape;

std::size_t class_position(const MultiShape& shape, AxisClass axis_class) {
  const std::vector<AxisClass> classes = shape.classes();
  return static_cast<std::size_t>(std::ranges::find(classes, axis_class) - classes.begin());
}

// The stream's partitioning axes, with the packing entries they refer to, in front of the
// destination's.
base::Result<void, base::Report> insert_partitioning(MultiShape& destination, const MultiShape& input) {
  const std::span<const npu_ir_common::MultiShapeAxis> front = input.axes_of_class(AxisClass::Partitioning);
  if (front.empty()) return {};
  std::vector<npu_ir_common::MultiShapeAxis> axes(front.begin(), front.end());
  const std::span<const npu_ir_common::MultiShapeAxis> own = destination.axes_of_class(AxisClass::Partitioning);
  axes.insert(axes.end(), own.begin(), own.end());
  return destination.set_class_axes(class_position(destination, AxisClass::Partitioning), AxisClass::Partitioning,
                                    std::move(axes), &input.packing.map);
}

}  // namespace

base::Result<CommitUnit, base::Report> CommitUnit::build(MultiShape input, npu_ir_common::BufferShape destination,
                                                         npu_ir_common::ElementType element_type,
                                                         const npu_ir_common::MultiShapeAxisMap& replacements) {
  // 1. to 3.
  input = std::move(input).with_anonymous_aliases();
  MultiShape output = VL_TRY(MultiShape::from_buffer_shape(destination, true));
  output.update_axes_from_map(replacements);
  VL_TRY(output.normalize_class(AxisClass::InSlice));
  const uint64_t output_tail_alignment = output.tail_alignment;
  input = std::move(input).with_anonymous_aliases();
  output = std::move(output).with_anonymous_aliases();
  // 4. and 5.
  VL_TRY(base::with_context(insert_partitioning(output, input),
                            "the stream's partitioning cannot stand in front of the destination's"));
  VL_TRY(input.normalize());
  VL_TRY(output.normalize());
  VL_TRY(input.merge_class(AxisClass::InSlice));
  // 6. and 7.
  CommitUnit unit;
  unit.input_shape = std::move(input);
  unit.input_element_type = std::move(element_type);
  unit.output_shape = std::move(output);
  unit.output_tail_shape_alignment = output_tail_alignment;
  unit.execution_context = execution_context::Main{false};
  std::tie(unit.sliced_shape, unit.commit_in_size) = VL_TRY(unit.derive_sliced_shape(false));
  // 8.
  if (base::Result<void, base::Report> verified = unit.verify(); !verified) {
    return base::unexpected(std::move(verified).error().context(base::pretty_debug_string(unit)));
  }
  return unit;
}

}  // namespace npu_ir
