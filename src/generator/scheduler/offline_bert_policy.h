// The offline policy of encoder-only (BERT) models: requests that need the same compiled
// attention size are batched, newest first, into the prefill pipeline of the smallest batch
// size compiled for that attention size, and the batches go to the devices with free queue
// places in random order. A request's answer is its batch row cut to its token count.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "generator/backend/buffer_pool.h"
#include "generator/backend/prepared_model.h"
#include "generator/model_interface/model_interface.h"
#include "generator/scheduler/action.h"
#include "generator/scheduler/fifo_policy.h"
#include "generator/scheduler_config.h"

namespace generator {

class OfflineBertPolicy {
 public:
  // Stops for a model that is not encoder-only, an empty table or no scheduler configuration.
  OfflineBertPolicy(const ModelTable& models, const std::optional<SchedulerConfig>& config,
                    const AttentionKind& attention);

  // Stops for a message that is not an encoder request ("unexpected scheduler request") and
  // a request longer than every prefill attention size ("Some bucket must exist").
  std::vector<DecoderAction> schedule(std::vector<RequestMessage> messages, const BertInterface& interface,
                                      BufferPool& pool);
  void handle_output(ForwardOutputMeta meta, DecoderOutput output);

  // The longest request a prefill pipeline holds; none without prefill pipelines.
  std::optional<std::uint64_t> largest_attention() const;
  std::size_t pending() const noexcept { return pending_.size(); }

 private:
  std::uint64_t attention_of(const BertRequest& request) const;
  std::uint64_t& load_of(const sprinter::Device& device);

  std::uint64_t queue_limit_ = 0;
  // By (is_prefill, bucket).
  std::vector<PipelineInfo> pipelines_;
  std::vector<BertRequest> pending_;
  std::vector<std::pair<sprinter::Device, std::uint64_t>> loads_;
};

}  // namespace generator
