// The scheduling policy of speculative decoding: a target model and its smaller draft model,
// each with its own pipelines, request pools and KV-cache block managers per chip, and the one
// request channel whose messages name their model by `is_draft`. Each side runs the FIFO
// machinery; the two share the device loads, the chip cycle and the target's largest decode
// attention, by which both admit new samples, so a device's queue limit counts the actions of
// both. A step routes the messages in arrival order, each through its side's routing and all
// through the one chip cycle, so consecutive prefills of either side go to consecutive chips;
// then it takes each side's arrivals into its pools and dispatches every chip of both sides,
// the draft side first. Both sides, so that target messages that arrive beside draft ones are
// held in the target pools, not lost. Every chip, also those that received nothing in this
// call, so that requests held back by a device's queue limit or by its free host buffer sets
// go out on the loop's next wake-up, which may come without any message (a buffer set given
// back): dispatching only the chips that received messages would strand them. Partial batches
// are never held back for samples at the front end: such a sample may be waiting on the other
// side, whose pool in turn holds back for it, and the two would wait on each other for ever.
// No chunked prefill, no offline scheduling, no scheduler-state records.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "generator/scheduler/scheduler_loop.h"

namespace generator {

class SpecDecPolicy final : public DecoderPolicy {
 public:
  // An offline configuration is refused ("Spec dec is not supported for offline scenario fow
  // now"); the two sides are built as FIFO policies of their chip tables.
  static base::Result<std::unique_ptr<SpecDecPolicy>, GeneratorError> create(
      const PreparedModels& models, std::uint64_t num_blocks, std::shared_ptr<const HfConfig> hf_config,
      const std::optional<SchedulerConfig>& config);

  std::vector<DecoderAction> schedule(std::vector<RequestMessage> messages, const DecoderInterface& interface,
                                      BufferPool& pool) override;
  // The output of a draft pipeline goes to the draft side, any other to the target side.
  void handle_output(ForwardOutputMeta meta, DecoderOutput output) override;
  // The target's block managers first, then the draft's.
  std::vector<const BlockManager*> kv_blocks() const override;

  FifoPolicy& target() noexcept { return target_; }
  FifoPolicy& draft() noexcept { return draft_; }

 private:
  SpecDecPolicy(FifoPolicy target, FifoPolicy draft) : target_(std::move(target)), draft_(std::move(draft)) {}

  FifoPolicy target_;
  FifoPolicy draft_;
  boost::unordered_flat_set<PipelineId> draft_pipelines_;
};

}  // namespace generator
