// The offline policy of decoder-only paged-attention models: every sample to come is known
// before the engine starts. From that list each chip gets a fixed set of decode batch sizes,
// its batch groups, whose total fills the samples its KV cache holds on average. A step then
// schedules each chip that received requests one dispatch turn at a time: a prefill of one
// request (the newest) while the cache has room for another sample, else a decode batch that
// exactly fills the first free batch group (or, when no action of the chip is unanswered and
// no sample is with its caller, holds every decode that waits), or, with room but no prefill
// waiting, one decode batch of whatever is pending. It reuses the FIFO policy's routing,
// pools, block managers and device loads, and never chunks, merges prefills or returns
// requests to the pool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "generator/scheduler/fifo_policy.h"

namespace generator {

struct SampleInfo {
  SamplingParams sampling_params;
  std::uint64_t prompt_len = 0;
};

struct BatchGroup {
  std::uint64_t batch_size = 0;
  bool in_flight = false;
};

// The blocks a sample is expected to take: floor(max_tokens x (1 - ratio)) x best_of plus its
// prompt (saturating).
std::uint64_t expected_footprint(const SampleInfo& sample, float spare_blocks_ratio);

class OfflinePolicy {
 public:
  // Stops for a model that is not a paged decoder, without a scheduler configuration, without
  // `sample_infos` ("sample_infos` is currently required for offline scenario") and for a chip
  // whose share of the samples is empty (division by zero); SchedulerInitError when the cache
  // holds fewer blocks than the largest attention size, and for beam-layout decode pipelines
  // not all built for one max_tokens (its decode batches are not split by max_tokens).
  static base::Result<OfflinePolicy, GeneratorError> create(const ModelTable& chips, std::uint64_t num_blocks,
                                                            std::shared_ptr<const HfConfig> hf_config,
                                                            const std::optional<SchedulerConfig>& config,
                                                            const AttentionKind& attention,
                                                            const std::optional<std::vector<SampleInfo>>& sample_infos);

  std::vector<DecoderAction> schedule(std::vector<RequestMessage> messages, const DecoderInterface& interface,
                                      BufferPool& pool);
  // Stops when the action's batch group is not in flight ("assertion failed: *in_flight").
  void handle_output(ForwardOutputMeta meta, DecoderOutput output);

  const std::vector<BatchGroup>& batch_groups(std::uint64_t chip) const;
  const std::vector<std::uint64_t>& decode_batch_sizes() const noexcept { return decode_batch_sizes_; }
  const BlockManagerTable& block_managers() const noexcept { return fifo_.block_managers(); }
  FifoPolicy& fifo() noexcept { return fifo_; }
  const FifoPolicy& fifo() const noexcept { return fifo_; }

 private:
  explicit OfflinePolicy(FifoPolicy fifo) : fifo_(std::move(fifo)) {}
  // One repetition of a turn on `device`: the action it dispatches, if any.
  std::optional<DecoderAction> dispatch_one(std::uint64_t chip, const sprinter::Device& device,
                                            const DecoderInterface& interface, BufferPool& buffers);

  FifoPolicy fifo_;
  std::vector<std::uint64_t> decode_batch_sizes_;
  std::map<std::uint64_t, std::vector<BatchGroup>> groups_;
  std::uint64_t largest_attention_ = 0;
};

}  // namespace generator
