// The scheduler's state records: around each FIFO schedule step a snapshot of the free
// KV-cache blocks, the queued requests per pool and the actions in flight per device, and the
// actions the step produced. Each record is a span of target "scheduler_state" at INFO, named
// "SchedulerState" or "ActionMetadata", created and closed at once, with the fields `cat`
// ("keyvalue"), `state_type` ("PriorScheduler", "PostScheduler", "Action") and `data`, the
// record as compact JSON. Nothing reads them back; they change nothing.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "generator/scheduler/action.h"
#include "generator/scheduler/request_pool.h"

namespace generator {

using ExecutorStatus = std::vector<std::pair<sprinter::Device, std::uint64_t>>;

// {"num_free_blocks":{"0":12},"request_pool_status":{"inner":{"0":{"total_requests":..,
// "prefill_requests":..,"decode_requests":..}}},"executor_status":{"Device::npu(0, 3)":1}}
std::string scheduler_state_json(const std::map<std::uint64_t, std::uint64_t>& num_free_blocks,
                                 const ExecutorStatus& executor_status,
                                 const std::map<std::uint64_t, RequestPool>& pools);
// {"action_metadata_inners":[{"pipeline_id":1,"device":{"Npu":{"device_idx":"0","pe":"3:3"}},
// "sample_ids":[4],"sparse_select_ratio":{"Greedy":0.5}}]}
std::string action_metadata_json(std::span<const DecoderAction> actions);

// INFO is on and a subscriber records spans (the text sink never shows these).
bool state_records_wanted() noexcept;

// Nothing unless state_records_wanted().
void log_scheduler_state(const std::map<std::uint64_t, std::uint64_t>& num_free_blocks,
                         const ExecutorStatus& executor_status, const std::map<std::uint64_t, RequestPool>& pools,
                         bool is_prior);
void log_action_metadata(std::span<const DecoderAction> actions);

}  // namespace generator
