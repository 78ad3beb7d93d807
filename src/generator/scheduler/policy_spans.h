// The diagnostic spans of the decoder-only policies' steps: target "telemetry_scheduler",
// INFO, with `name` ("merge:fifo:gptj" and so on), `cat` "Generator" and `tid` besides their
// own fields. They are made only where something would see them: a subscriber that records
// spans, or the text log at DEBUG, which shows them as the context of the events inside;
// elsewhere they are left out, and so is the formatting of their fields. The steps are hot and
// the log's default level is INFO: there the text log shows without this context only the rare
// ERROR events of a broken hand-over inside `schedule` and `handle_output`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/event.h"
#include "base/span_interest.h"
#include "generator/pipeline/pipeline_info.h"
#include "generator/scheduler/policy_common.h"

namespace generator {

inline constexpr base::log::StaticText kPolicySpanCat{"Generator"};

// Whether anything would see a step span.
inline bool step_spans_wanted() noexcept {
  return base::log::spans_recorded() || base::log::enabled(base::log::Level::Debug);
}

// The step's span `name`, disabled where nothing would see it.
inline base::log::Span step_span(std::string_view name) {
  if (!step_spans_wanted()) return {};
  return base::log::Span(base::log::Level::Info, kPolicySpanTarget, name);
}

// The spans of a decoder-only policy's `schedule` of `requests_len` messages and of its
// `handle_output`.
base::log::Span schedule_span(std::uint64_t requests_len);
base::log::Span handle_output_span();

// "PipelineInfo { id: PipelineId(1), segments: [SegmentInfo { id: SegmentId(0) }], is_prefill:
// false, bucket: Bucket { .. }, metadata: Metadata { .. }, .. }"; a list of them as "[.., ..]".
std::string pipeline_text(const PipelineInfo& p);
std::string pipelines_text(std::span<const PipelineInfo> pipelines);

}  // namespace generator
