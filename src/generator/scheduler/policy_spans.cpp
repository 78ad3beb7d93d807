/*
 * Builds the spans that wrap a decoder-only policy's schedule and handle_output steps, and the
 * debug texts of prepared pipelines. Both span functions start from step_span and add fields only
 * to an enabled span, so a step that nothing observes formats nothing.
 */
#include "generator/scheduler/policy_spans.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/debug.h"

namespace generator {

base::log::Span schedule_span(std::uint64_t requests_len) {
  base::log::Span span = step_span("schedule");
  if (span.is_enabled()) {
    span.field("name", base::log::StaticText{"schedule:fifo:gptj"})
        .field("cat", kPolicySpanCat)
        .field("tid", kPolicySpanTid)
        .field("requests_len", requests_len);
  }
  return span;
}

base::log::Span handle_output_span() {
  base::log::Span span = step_span("handle_output");
  if (span.is_enabled()) {
    span.field("name", base::log::StaticText{"handle_output:fifo:gptj"})
        .field("cat", kPolicySpanCat)
        .field("tid", kPolicySpanTid);
  }
  return span;
}

// A prepared pipeline has the one segment 0.
std::string pipeline_text(const PipelineInfo& p) {
  return fmt::format(
      "PipelineInfo {{ id: PipelineId({}), segments: [SegmentInfo {{ id: SegmentId(0) }}], is_prefill: {}, bucket: "
      "{:?}, metadata: {:?}, input_names: {:?}, output_names: {:?}, estimated_cycle: {:?} }}",
      p.id, p.is_prefill, base::dbg(p.bucket), base::dbg(p.metadata), base::dbg(p.input_names),
      base::dbg(p.output_names), base::dbg(p.estimated_cycle));
}

std::string pipelines_text(std::span<const PipelineInfo> pipelines) {
  std::string out = "[";
  for (const PipelineInfo& p : pipelines) {
    // Anything longer than the opening bracket means an element was already written, so the
    // separator goes before each element but the first, and an empty list comes out as "[]".
    if (out.size() > 1) out += ", ";
    out += pipeline_text(p);
  }
  out += ']';
  return out;
}

}  // namespace generator
