/*
 * Writes scheduler snapshots and action lists as JSON, built up piece by piece in one string, and
 * attaches each to a short-lived log span. The two JSON builders depend only on their arguments
 * and touch no logger, so they can be called on their own. The two log functions ask first whether
 * anyone records spans, and only then pay for building the text.
 */
#include "generator/scheduler/scheduler_state_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/debug.h"
#include "base/event.h"
#include "base/float_text.h"
#include "base/json_text.h"
#include "base/span_interest.h"

namespace generator {

namespace {

constexpr std::string_view kStateTarget = "scheduler_state";

void append_key(std::string& out, std::string_view key) {
  base::append_json_string(out, key);
  out += ':';
}

// When the helper reports that it wrote no number, null takes its place, so the value position is
// never left empty and the JSON stays well formed.
void append_float(std::string& out, float value) {
  if (!base::append_float_json(out, value)) out += "null";
}

// A device that is not an NPU must be a CPU, because the second branch dereferences cpu() without
// a check. NPU numbers are written as strings and CPU numbers as plain numbers; cores 0 to 3 give
// "pe":"0:3".
void append_device(std::string& out, const sprinter::Device& device) {
  if (const sprinter::NpuDevice* npu = device.npu()) {
    out += R"({"Npu":{"device_idx":)";
    base::append_json_string(out, fmt::format("{}", npu->device_idx));
    out += R"(,"pe":)";
    base::append_json_string(out, fmt::format("{}:{}", npu->first_core_idx, npu->last_core_idx));
    out += "}}";
  } else {
    const sprinter::CpuDevice& cpu = *device.cpu();
    out += fmt::format(R"({{"Cpu":{{"index":{},"flags":{}}}}})", cpu.index, cpu.flags);
  }
}

// The span closes when this function returns, so it carries data and measures no work.
void announce(std::string_view name, std::string_view state_type, std::string data) {
  base::log::Span span(base::log::Level::Info, kStateTarget, name);
  span.field("cat", base::log::StaticText{"keyvalue"})
      .field("state_type", base::log::StaticText{state_type})
      .field("data", std::move(data));
}

}  // namespace

bool state_records_wanted() noexcept {
  return base::log::enabled(base::log::Level::Info) && base::log::spans_recorded();
}

std::string scheduler_state_json(const std::map<std::uint64_t, std::uint64_t>& num_free_blocks,
                                 const ExecutorStatus& executor_status,
                                 const std::map<std::uint64_t, RequestPool>& pools) {
  std::string out = R"({"num_free_blocks":{)";
  const char* sep = "";
  for (const auto& [index, count] : num_free_blocks) {
    out += fmt::format(R"({}"{}":{})", sep, index, count);
    sep = ",";
  }
  out += R"(},"request_pool_status":{"inner":{)";
  sep = "";
  // The total comes from the samples in flight, not from adding the two queues, so it need not
  // equal prefill plus decode requests.
  for (const auto& [index, pool] : pools) {
    out += fmt::format(R"({}"{}":{{"total_requests":{},"prefill_requests":{},"decode_requests":{}}})", sep, index,
                       pool.inflight_samples().size(), pool.pending_prefills.size(), pool.pending_decodes.size());
    sep = ",";
  }
  out += R"(}},"executor_status":{)";
  sep = "";
  for (const auto& [device, count] : executor_status) {
    out += sep;
    // The key is a device's debug text, so it goes through JSON escaping, unlike the numeric keys
    // above, which are quoted directly.
    append_key(out, fmt::format("{:?}", base::dbg(device)));
    out += fmt::format("{}", count);
    sep = ",";
  }
  out += "}}";
  return out;
}

std::string action_metadata_json(std::span<const DecoderAction> actions) {
  std::string out = R"({"action_metadata_inners":[)";
  const char* sep = "";
  for (const DecoderAction& action : actions) {
    out += fmt::format(R"({}{{"pipeline_id":{},"device":)", sep, action.pipeline_id);
    append_device(out, action.device);
    out += fmt::format(R"(,"sample_ids":[{}],"sparse_select_ratio":)", fmt::join(action.meta.sample_ids, ","));
    // The shape depends on what is set: no ratio gives null, a decode ratio alone gives Greedy,
    // and a prompt ratio as well gives Beam with the prompt first. Prompt 0.25 with decode 0.5
    // becomes {"Beam":[0.25,0.5]}.
    if (const auto& ratio = action.meta.sparse_select_ratio) {
      if (ratio->prompt) {
        out += R"({"Beam":[)";
        append_float(out, *ratio->prompt);
        out += ',';
        append_float(out, ratio->decode);
        out += "]}";
      } else {
        out += R"({"Greedy":)";
        append_float(out, ratio->decode);
        out += '}';
      }
    } else {
      out += "null";
    }
    out += '}';
    sep = ",";
  }
  out += "]}";
  return out;
}

void log_scheduler_state(const std::map<std::uint64_t, std::uint64_t>& num_free_blocks,
                         const ExecutorStatus& executor_status, const std::map<std::uint64_t, RequestPool>& pools,
                         bool is_prior) {
  if (!state_records_wanted()) return;
  announce("SchedulerState", is_prior ? "PriorScheduler" : "PostScheduler",
           scheduler_state_json(num_free_blocks, executor_status, pools));
}

void log_action_metadata(std::span<const DecoderAction> actions) {
  if (!state_records_wanted()) return;
  announce("ActionMetadata", "Action", action_metadata_json(actions));
}

}  // namespace generator
