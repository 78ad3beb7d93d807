/*
 * Segments are turned into text here in two layers: the range form of a single segment, and the
 * register-file form that joins three lists of them through axis_segments_text. An empty list
 * therefore shows as "[]" in the outer form.
 */
#include "npu-ir/tu_contraction/segment_info.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/debug.h"

namespace npu_ir {

fmt::appender format_display(fmt::appender out, const AxisSegment& segment) {
  // The end is printed exactly, also where offset + size passes 64 bits.
  const unsigned __int128 end = static_cast<unsigned __int128>(segment.offset) + segment.size;
  return fmt::format_to(out, "AxisSegment({}[{}..{}], rpad={})", segment.axis, segment.offset, end, segment.rpad);
}

// fmt::join formats each element through the AxisSegment display form above, so a change there
// also shows in every RegisterFileSegment text.
std::string axis_segments_text(std::span<const AxisSegment> segments, std::string_view separator) {
  return fmt::format("{}", fmt::join(segments, separator));
}

fmt::appender format_display(fmt::appender out, const RegisterFileSegment& segment) {
  return fmt::format_to(out, "RegisterFileSegment(common=[{}], trf_only=[{}], vrf_only=[{}], replace_trf={})",
                        axis_segments_text(segment.common_segment_info, ", "),
                        axis_segments_text(segment.trf_only_info, ", "),
                        axis_segments_text(segment.vrf_only_info, ", "), segment.replace_trf);
}

}  // namespace npu_ir
