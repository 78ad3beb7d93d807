// The register-file segments of a tensor-unit contraction (the `segment_info` of the low-level
// contraction operator): axis ranges common to the tensor and the vector register file and
// ranges of one of them only. The operator and the command emulation give them meaning; here
// they are only read and printed.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/reflect.h"
#include "npu-ir-common/shape/multi/multi_shape_axis.h"

namespace npu_ir {

// The range [offset, offset + size) of an axis with `rpad` padding positions after it; printed
// "AxisSegment(<axis>[4..12], rpad=0)".
struct AxisSegment {
  npu_ir_common::MultiShapeAxis axis;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t rpad = 0;
  friend bool operator==(const AxisSegment&, const AxisSegment&) = default;
  friend fmt::appender format_display(fmt::appender out, const AxisSegment& segment);
};
VL_RECORD(AxisSegment, "AxisSegment", axis, offset, size, rpad)

// The segments' texts joined by `separator`; no segment gives the empty text.
std::string axis_segments_text(std::span<const AxisSegment> segments, std::string_view separator);

// Printed "RegisterFileSegment(common=[..], trf_only=[..], vrf_only=[..], replace_trf=true)",
// the segments of each list joined by ", ".
struct RegisterFileSegment {
  std::vector<AxisSegment> common_segment_info;
  std::vector<AxisSegment> trf_only_info;
  std::vector<AxisSegment> vrf_only_info;
  bool replace_trf = false;
  friend bool operator==(const RegisterFileSegment&, const RegisterFileSegment&) = default;
  friend fmt::appender format_display(fmt::appender out, const RegisterFileSegment& segment);
};
VL_RECORD(RegisterFileSegment, "RegisterFileSegment", common_segment_info, trf_only_info, vrf_only_info, replace_trf)

struct EinsumSegmentInfo {
  bool separate_vector_ops = false;
  std::vector<RegisterFileSegment> segments;
  friend bool operator==(const EinsumSegmentInfo&, const EinsumSegmentInfo&) = default;
};
VL_RECORD(EinsumSegmentInfo, "EinsumSegmentInfo", separate_vector_ops, segments)

}  // namespace npu_ir
