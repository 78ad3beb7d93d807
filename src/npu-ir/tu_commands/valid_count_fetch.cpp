/*
 * Pairs a fetch sequencer with the branch program of a vector-engine pass. The sequencer is copied
 * or built first, the program is computed and its label checked next, and only then are missing
 * axes reported and an axis relabelled. That order decides which error a caller sees when several
 * apply.
 */
#include "npu-ir/tu_commands/valid_count_fetch.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir/tu_commands/fetch_build.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::MultiShape;

base::Report no_axes() { return base::Report("a fetch sequencer without axes cannot take the label last_axis"); }

// The sequencer over the pass input; none when the packed shape has no axes, which the caller
// reports after the branch program, whose checks come first.
base::Result<std::optional<FetchSequencer>, base::Report> input_fetch(const VePass& pass, const MultiShape& shape,
                                                                      const npu_ir_common::ElementType& type) {
  npu_ir_common::StridedAxes projection =
      VL_TRY(MultiShape::stream_pack_class(shape, pass.input_shape, npu_ir_common::AxisClass::InSlice, 1));
  npu_ir_common::BufferShape source = VL_TRY(MultiShape(shape).to_buffer_shape());
  // The buffer shape is computed before this exit, so a shape that cannot be converted fails with
  // its own error even when it has no axes.
  if (projection.axes.empty()) return std::optional<FetchSequencer>{};
  return std::optional<FetchSequencer>{
      VL_TRY(new_fetch_sequencer(std::move(source), type, pass.input_element_type, std::move(projection)))};
}

}  // namespace

base::Result<ValidCountFetchSequencer, base::Report> valid_count_fetch_sequencer(
    const VePass& pass, const FetchSequencer* existing, const MultiShape& shape,
    const npu_ir_common::ElementType& type) {
  std::optional<FetchSequencer> built =
      existing != nullptr ? std::optional<FetchSequencer>{*existing} : VL_TRY(input_fetch(pass, shape, type));
  ValidCountBranchProgram program = VL_TRY(valid_count_branch_program(pass, shape, type));
  // The relabelling below writes kLastAxis into the sequencer, so a program naming another label
  // would refer to an axis the sequencer does not have.
  if (program.padded_tiles.axis_label != kLastAxis) {
    return base::unexpected(
        base::Report("is_valid_count_simulated_by_branch command-gen: last_axis should be LAST_AXIS"));
  }
  if (!built) return base::unexpected(no_axes());
  FetchSequencer& fetch = *built;
  std::vector<npu_ir_common::StridedAxis>& axes = fetch.sequencer.projection.axes;
  if (axes.empty()) return base::unexpected(no_axes());
  // The search compares whole axes and takes the first match: in [A, B, A] the axis at index 0 is
  // relabelled, not the last one. It cannot miss, because back() is itself in the list.
  const auto first = std::ranges::find(axes, axes.back());
  const std::optional<AxisTag> relabelled =
      npu_ir_common::with_label(first->tag, npu_ir_common::AxisTagLabel::shared(kLastAxis));
  // When with_label gives no tag, the axis takes a fresh tag holding just the label.
  first->tag = relabelled ? *relabelled : AxisTag::new_label(kLastAxis);
  return ValidCountFetchSequencer{std::move(fetch), std::move(program)};
}

}  // namespace npu_ir
