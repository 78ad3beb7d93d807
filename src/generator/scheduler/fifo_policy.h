// The FIFO policy of decoder-only paged-attention models in online serving. Each new sample
// goes to the next chip of a fixed cycle and stays there; every chip has its own request pool,
// KV-cache block manager and pipelines, every device its count of dispatched, unanswered
// actions. A step routes the drained messages, then per chip orders, merges and cuts the
// pending requests to the devices' free places and to the samples the chip's KV cache can
// still hold at their worst-case length, and writes the batches' inputs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "generator/backend/buffer_pool.h"
#include "generator/backend/prepared_model.h"
#include "generator/generator_error.h"
#include "generator/hf_config.h"
#include "generator/model_interface/model_interface.h"
#include "generator/scheduler/action.h"
#include "generator/scheduler/block_manager.h"
#include "generator/scheduler/decode_rows_book.h"
#include "generator/scheduler/request_pool.h"
#include "generator/scheduler/sample_id_set.h"
#include "generator/scheduler_config.h"

namespace generator {

// The messages of a step that routing sent to a chip: their positions in the step's list, and
// the chip of each where the policy has more than one.
struct Arrivals {
  std::vector<std::size_t> at;
  std::vector<std::uint64_t> chips;
};

struct BatchSizes {
  std::vector<std::uint64_t> decode;
  std::vector<std::uint64_t> prefill;
};

// New samples the chip may start: (total - reserved, floored at 0) / largest decode attention.
std::uint64_t admission_budget(std::uint64_t total_blocks, std::uint64_t reserved, std::uint64_t attention_size);

// What a forward pass gave back once the action provider converted it: the logits, or none
// when another segment of the pipeline has to run.
struct DecoderOutput {
  std::optional<LogitsTensor> logits;
  PipelineId pipeline_id = 0;
};

class FifoPolicy {
 public:
  // An InvalidConfiguration without a scheduler configuration; SchedulerInitError "the number
  // of available blocks ({}) is smaller than the maximum attention size ({})". A model that is
  // not a paged decoder stops ("FIFO scheduler can only be used for decoder-only paged
  // attention models").
  static base::Result<FifoPolicy, GeneratorError> create(const ModelTable& chips, std::uint64_t num_blocks,
                                                         std::shared_ptr<const HfConfig> hf_config,
                                                         const std::optional<SchedulerConfig>& config,
                                                         const AttentionKind& attention);

  std::vector<DecoderAction> schedule(std::vector<RequestMessage> messages, const DecoderInterface& interface,
                                      BufferPool& pool);
  // `schedule` of the messages of `messages`, which it leaves empty with the room of an earlier
  // step's list that no request pool holds any more: a loop that drains each step into the same
  // list then allocates none for its messages.
  std::vector<DecoderAction> schedule_step(std::vector<RequestMessage>& messages, const DecoderInterface& interface,
                                           BufferPool& pool);
  // The parts of `schedule`, without its span and state records: the routing of each message
  // to its sample's chip (a prefill to the next chip of the cycle), which gives its unused
  // blocks back; the intake of the routed messages into the chips' pools; the dispatch of
  // every chip.
  void route_into(const RequestMessage& message, std::size_t position, Arrivals& arrivals);
  // The chips that received any, in chip order.
  std::vector<std::uint64_t> add_arrivals(const std::shared_ptr<std::vector<RequestMessage>>& messages,
                                          const Arrivals& arrivals);
  std::vector<DecoderAction> dispatch(const DecoderInterface& interface, BufferPool& pool);
  // Speculative decoding pairs a draft policy with a target one: the draft takes the target's
  // device loads and chip cycle, and admits new samples by the target's largest decode
  // attention; the target writes its decodes as verification steps.
  void share_dispatch(const FifoPolicy& target) {
    dispatch_ = target.dispatch_;
    largest_decode_attention_ = target.largest_decode_attention_;
  }
  void set_spec_dec_target() { is_spec_dec_ = true; }
  // Partial batches go out at once rather than waiting for the samples at the front end: a
  // speculative sample waits at one side's front end while its request queues at the other.
  void flush_partial_batches() { always_flush_ = true; }
  void handle_output(ForwardOutputMeta meta, DecoderOutput output);
  // `handle_output` without its span.
  void take_output(ForwardOutputMeta meta, DecoderOutput output);

  // Every message routed, then the arrivals taken into the pools: the chips that received
  // any, in chip order.
  std::vector<std::uint64_t> take_in(std::vector<RequestMessage> messages);

  // Per device of the chip, the places it may still take (below npu_queue_limit, and no more
  // than the host buffer sets free for it), as dispatch turns.
  std::vector<std::pair<sprinter::Device, std::uint64_t>> free_queue_slots(std::uint64_t chip,
                                                                           const BufferPool& pool) const;
  // Whether an action dispatched to a device of the chip is still unanswered.
  bool chip_busy(std::uint64_t chip) const;
  void increase_device_load(const sprinter::Device& device, std::uint64_t amount);
  void decrease_device_load(const sprinter::Device& device, std::uint64_t amount);

  const BlockManagerTable& block_managers() const noexcept { return blocks_; }
  BlockManagerTable& block_managers() noexcept { return blocks_; }
  RequestPool& pool(std::uint64_t chip);
  const BatchSizes& batch_sizes() const noexcept { return batch_sizes_; }
  const std::vector<PipelineInfo>& pipelines(std::uint64_t chip) const;
  const SchedulerConfig& config() const noexcept { return config_; }
  const HfConfig& hf_config() const noexcept { return *hf_config_; }
  const DecoderOnlyPagedAttention& attention() const noexcept { return attention_; }
  std::uint64_t total_blocks() const noexcept { return total_blocks_; }
  std::uint64_t largest_decode_attention() const noexcept { return largest_decode_attention_; }
  // What the plain decode batches left in the host buffers.
  DecodeRowsBook& decode_rows() noexcept { return decode_rows_; }

 private:
  FifoPolicy() = default;
  std::uint64_t& load_of(const sprinter::Device& device);
  // The state record before (prior) or after the step, when INFO is on.
  void log_state(bool is_prior) const;
  // The chip of the message's sample into `chip`, its unused blocks given back; false for a
  // message that is dropped. (Not an optional: returned in registers, its flag byte would be
  // stored and read back as a word, which stalls the load.)
  bool route(const RequestMessage& message, std::uint64_t& chip);
  Arrivals route_all(const std::vector<RequestMessage>& messages);
  void schedule_chip(std::uint64_t chip, const DecoderInterface& interface, BufferPool& buffers,
                     std::vector<DecoderAction>& actions);

  DecoderOnlyPagedAttention attention_;
  SchedulerConfig config_;
  BatchSizes batch_sizes_;
  std::map<std::uint64_t, std::vector<PipelineInfo>> pipelines_;
  // Beam layout: per chip, the max_tokens each of its pipelines was built for.
  std::map<std::uint64_t, std::vector<std::optional<std::uint64_t>>> beam_max_tokens_;
  std::shared_ptr<const HfConfig> hf_config_;
  BlockManagerTable blocks_;
  std::map<std::uint64_t, RequestPool> pools_;
  // An earlier step's message list, emptied once no pool held it, for schedule_step to reuse.
  std::shared_ptr<std::vector<RequestMessage>> spare_messages_;
  struct Dispatch {
    // In the chips' device order.
    std::vector<std::pair<sprinter::Device, std::uint64_t>> device_loads;
    std::vector<std::uint64_t> chip_cycle;
    std::size_t next_chip = 0;
  };
  std::shared_ptr<Dispatch> dispatch_ = std::make_shared<Dispatch>();
  bool is_spec_dec_ = false;
  bool always_flush_ = false;
  SampleIdMap<std::uint64_t> sample_chips_;
  std::uint64_t total_blocks_ = 0;
  std::uint64_t largest_decode_attention_ = 0;
  DecodeRowsBook decode_rows_;
};

}  // namespace generator
