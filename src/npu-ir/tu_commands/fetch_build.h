// Fetch sequencers built rather than read: a plain tensor loop over a projection, its
// conversion to a wanted element type, and the paddings of its last axis for every slice or
// per group of slices. Every builder ends with the record's checks (fetch_checks.h).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/anonym_kind.h"
#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"

namespace npu_ir {

// How to pad the last axis, before it is resolved against a record's projection.
struct PaddingSpec {
  std::optional<uint64_t> left_pad_count;
  npu_ir_common::AxisSelector last_axis;
  std::optional<npu_ir_common::AxisSelector> valid_count_axis;
  std::optional<std::vector<uint64_t>> valid_counts;
  uint32_t pad_value = 0;
  bool left_pad_first_valid_axis = false;
  bool after_conversion = false;
};

// A padding and the slice numbers (below num_slices_per_execution) that take it.
using SliceGroup = std::pair<PaddingSpec, std::vector<uint64_t>>;
using ResolvedSliceGroup = std::pair<fetch::SlicePadding, std::vector<uint64_t>>;

// A main-context tensor loop of `projection` over `source_shape`, its tail aligned to the
// projection's last axis, converted to `output_type`, and checked. An empty projection stops.
base::Result<FetchSequencer, base::Report> new_fetch_sequencer(npu_ir_common::BufferShape source_shape,
                                                               npu_ir_common::ElementType element_type,
                                                               const npu_ir_common::ElementType& output_type,
                                                               npu_ir_common::StridedAxes projection);

// The conversion from the fetched type to `output_type`: none for the same raw type, a
// per-tensor dequantization with `zero_point` for one zero point, a per-axis one along the
// quantization axis for two; then the checks.
base::Result<void, base::Report> set_conversion(FetchSequencer& fetch, fetch::ZeroPoint zero_point,
                                                const npu_ir_common::ElementType& output_type);

// The tag of the projection axis the selector names, which gets an anonymous label of
// `origin` and its position when it has none; "invalid axis {:?}" when it names none.
base::Result<npu_ir_common::AxisTag, base::Report> axis_tag_at(FetchSequencer& fetch,
                                                               const npu_ir_common::AxisSelector& selector,
                                                               npu_ir_common::AnonymKind origin);

// The slice padding the spec describes for this record, its axes named in the projection.
base::Result<fetch::SlicePadding, base::Report> resolve_padding(FetchSequencer& fetch, const PaddingSpec& spec);

// The record padded by `spec` for every slice and by each group's spec on its slices; checked.
base::Result<FetchSequencer, base::Report> with_padding(FetchSequencer fetch, const PaddingSpec& spec,
                                                        const std::vector<SliceGroup>& groups);

// The same with resolved paddings: the default for every slice outside the groups (a later
// group wins), AllSlice when all slices end alike. A slice number past the execution stops.
base::Result<FetchSequencer, base::Report> with_slice_paddings(FetchSequencer fetch, fetch::SlicePadding fallback,
                                                               const std::vector<ResolvedSliceGroup>& groups);

}  // namespace npu_ir
