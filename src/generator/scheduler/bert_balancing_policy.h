// The online policy of encoder-only (BERT) models. Waiting requests are kept by token count;
// each step packs the longest ones, one request per action, into the smallest accepted bucket
// that holds them, and raises the least loaded device slots to a common level first, so that
// no slot runs more than npu_queue_limit actions at once. The answer of a request is its rows
// of the output: one row per input token.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "generator/backend/buffer_pool.h"
#include "generator/backend/prepared_model.h"
#include "generator/model_interface/model_interface.h"
#include "generator/scheduler/action.h"
#include "generator/scheduler/fifo_policy.h"
#include "generator/scheduler_config.h"

namespace generator {

inline constexpr std::string_view kBalancingTarget = "velmora_generator::scheduler::scheduling_policy::bert::balancing";

// One action's work: the packed requests (this policy packs one) and the bucket they run in.
struct PackRequest {
  struct Element {
    std::vector<std::int32_t> input_ids;
    std::vector<std::int32_t> token_type_ids;
    base::async::OneshotSender<BertReply> output;
  };
  std::vector<Element> elements;
  PipelineId pipeline_id = 0;
  std::uint64_t bucket_size = 0;
  // "PackRequest { pipeline_id: PipelineId(3), bucket_size: 128, elements.len(): 1 }"
  std::string debug_text() const;
};

class BalancingBertScheduler {
 public:
  struct Slot {
    std::uint64_t level = 0;
    sprinter::Device device;
  };

  // The accepted pipelines (prefill, batch 1) of the table's first entry by bucket size, and
  // one slot per device of every entry. A model that is not encoder-only stops ("Balancing
  // scheduler can only be use for encoder-only models"); InvalidConfiguration without a
  // scheduler configuration.
  static base::Result<BalancingBertScheduler, GeneratorError> create(const ModelTable& models,
                                                                     const std::optional<SchedulerConfig>& config,
                                                                     const AttentionKind& attention);

  std::vector<DecoderAction> schedule(std::vector<RequestMessage> messages, const BertInterface& interface,
                                      BufferPool& pool);
  // Stops for a result without logits ("only 1seg models are supported") or a slot not of
  // this policy.
  void handle_output(ForwardOutputMeta meta, DecoderOutput output);

  // Up to max_request stored requests, the longest first (among equal lengths the one stored
  // last), each in the first bucket that holds it; a request no bucket holds stops ("Cannot
  // find pipeline bucket for BERT request of size {}": the engine refuses them before).
  std::vector<PackRequest> pack_requests(std::uint64_t max_request);

  // The longest request an accepted bucket holds; none without buckets.
  std::optional<std::uint64_t> largest_bucket() const;
  const std::vector<Slot>& slots() const noexcept { return slots_; }
  const std::vector<std::pair<PipelineId, std::uint64_t>>& buckets() const noexcept { return buckets_; }
  std::uint64_t stored() const noexcept { return stored_; }

 private:
  BalancingBertScheduler() = default;
  DecoderAction pack_action(PackRequest pack, std::size_t slot, const BertInterface& interface, BufferPool& pool);

  std::map<std::uint64_t, std::vector<BertRequest>> storage_;
  std::uint64_t stored_ = 0;
  std::vector<std::pair<PipelineId, std::uint64_t>> buckets_;
  std::vector<Slot> slots_;
  std::uint64_t queue_limit_ = 0;
};

}  // namespace generator
