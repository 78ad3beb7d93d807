// The register-file segments of a contraction read from their stored form, and their texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/debug.h"
#include "npu-ir/tu_contraction/segment_info.h"
#include "read_outcome.h"

namespace npu_ir {
namespace {

using testing::check_reads;
using testing::outcome;
using testing::printed;

// Doubled braces are fmt escapes that come out as single ones, so the only holes are the label and
// the size. The label goes in unescaped between quotes and must therefore be valid inside a JSON
// string.
std::string axis_json(std::string_view label, uint64_t size) {
  return fmt::format(
      R"({{"Axis": {{"kind": "Orig", "axis": {{"tag": {{"LabelStride": {{"label": {{"inner": "{}"}}, "stride": 1}}}},
         "offset": 0, "size": {}}}, "aliases": []}}}})",
      label, size);
}

// The axis size 16 and the right padding 2 are fixed, so expected texts always show "=16" and
// "rpad=2" for segments built here.
std::string segment_json(std::string_view label, uint64_t offset, uint64_t size) {
  return fmt::format(R"({{"axis": {}, "offset": {}, "size": {}, "rpad": 2}})", axis_json(label, 16), offset, size);
}

// A segment prints as the half-open range from its offset to offset plus size, behind the axis
// size: offset 4 and size 8 give 16[4..12]. Size 0 is accepted and gives the empty range 1..1. In
// the last row, 18446744073709551615 + 2 needs more than 64 bits and still prints in full.
TEST(SegmentInfo, PrintsTheRangesOfEachRegisterFile) {
  check_reads({
      {printed<RegisterFileSegment>,
       R"({"common_segment_info": [], "trf_only_info": [], "vrf_only_info": [], "replace_trf": true})",
       "RegisterFileSegment(common=[], trf_only=[], vrf_only=[], replace_trf=true)"},
      {printed<RegisterFileSegment>,
       fmt::format(R"({{"common_segment_info": [{}, {}], "trf_only_info": [], "vrf_only_info": [{}],
                       "replace_trf": false}})",
                   segment_json("h", 4, 8), segment_json("w", 0, 16), segment_json("c", 1, 0)),
       "RegisterFileSegment(common=[AxisSegment(h_1=16[4..12], rpad=2), AxisSegment(w_1=16[0..16], rpad=2)], "
       "trf_only=[], vrf_only=[AxisSegment(c_1=16[1..1], rpad=2)], replace_trf=false)"},
      // The end of a range past 64 bits is printed as it is, not wrapped.
      {printed<AxisSegment>, segment_json("h", 18446744073709551615U, 2),
       "AxisSegment(h_1=16[18446744073709551615..18446744073709551617], rpad=2)"},
  });
}

// A failing member does not stop the read: the errors of one object are gathered in a single list,
// and a missing member counts as one of them. Lists differ, as they stop at their first bad entry:
// the second segment lacks rpad, so the 7 after it goes unreported, and the error carries no
// index. The three number members of the AxisSegment row fail in three ways: -1 is out of bounds,
// 1.5 has no conversion to an integer, and the quoted "2" is the wrong kind of value.
TEST(SegmentInfo, ReadsWithTheErrorsOfEveryMember) {
  check_reads({
      {outcome<EinsumSegmentInfo>,
       fmt::format(R"({{"separate_vector_ops": true, "segments": [{{"common_segment_info": [{}],
                       "trf_only_info": [], "vrf_only_info": [], "replace_trf": false}}]}})",
                   segment_json("h", 4, 8)),
       "EinsumSegmentInfo { separate_vector_ops: true, segments: [RegisterFileSegment { common_segment_info: "
       "[AxisSegment { axis: Axis { kind: Orig, axis: OffsetAxis { tag: LabelStride { label: AxisTagLabel { "
       "inner: \"h\" }, stride: 1 }, offset: 0, size: 16 }, aliases: [] }, offset: 4, size: 8, rpad: 2 }], "
       "trf_only_info: [], vrf_only_info: [], replace_trf: false }] }"},
      {outcome<RegisterFileSegment>, R"({"common_segment_info": [], "trf_only_info": [], "replace_trf": 1})",
       "error: field errors (vrf_only_info: missing field, replace_trf: invalid value (bool expected))"},
      // The first failing entry of a list is the list's error.
      {outcome<RegisterFileSegment>,
       fmt::format(R"({{"common_segment_info": [{}, {{"axis": {}, "offset": 0, "size": 1}}, 7],
                       "trf_only_info": [], "vrf_only_info": [], "replace_trf": true}})",
                   segment_json("h", 0, 1), axis_json("w", 2)),
       "error: field errors (common_segment_info: field errors (rpad: missing field))"},
      {outcome<AxisSegment>, fmt::format(R"({{"axis": "Pack", "offset": -1, "size": 1.5, "rpad": "2"}})"),
       "error: field errors (axis: missing enum variant content, offset: value is out of bounds, size: "
       "conversion not supported, rpad: invalid value (unsigned integer expected))"},
      {outcome<EinsumSegmentInfo>, R"({"separate_vector_ops": false, "segments": {}})",
       "error: field errors (segments: invalid value (array expected))"},
  });
}

}  // namespace
}  // namespace npu_ir
