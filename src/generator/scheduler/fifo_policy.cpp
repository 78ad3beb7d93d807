/*
 * Keeps a chip's work moving between three kinds of state: the request pools, the KV-cache block
 * managers and the per-device load counts. Messages enter through routing, which ties a sample to
 * a chip and returns blocks, and then rest in that chip's pool until dispatch turns them into
 * actions. A dispatched batch raises its device's load by one, and the output that answers it
 * lowers the load again and puts its result back into the pool, so schedule and handle_output have
 * to alternate for work to advance. The load counts and the chip cycle sit behind a shared
 * pointer, so a paired policy can work on the same ones.
 */
#include "generator/scheduler/fifo_policy.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/event.h"
#include "base/panic.h"
#include "generator/pipeline/bucket_queries.h"
#include "generator/scheduler/batch_inputs.h"
#include "generator/scheduler/batching.h"
#include "generator/scheduler/chunked_prefill.h"
#include "generator/scheduler/output_handling.h"
#include "generator/scheduler/policy_common.h"
#include "generator/scheduler/policy_spans.h"
#include "generator/scheduler/scheduler_state_log.h"

namespace generator {

namespace {

// Ascending order is what lets route take back() as the largest batch size; {4, 1, 4} becomes {1,
// 4}.
std::vector<std::uint64_t> sorted_distinct(std::vector<std::uint64_t> values) {
  std::ranges::sort(values);
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

[[noreturn, gnu::cold, gnu::noinline]] void too_many_rows(const char* kind, std::uint64_t rows, std::uint64_t largest) {
  base::panic(fmt::format("{} Request with batch size: {} greater than bucket size: {} cannot be handled", kind, rows,
                          largest));
}

// Stops on an absent key, where the map's operator[] would quietly add an empty entry and carry on
// with it.
template <class Map>
auto& entry_of(Map& map, const typename Map::key_type& key) {
  auto found = map.find(key);
  if (found == map.end()) base::panic_no_entry_for_key();
  return found->second;
}

}  // namespace

// Counts each new sample at the largest attention size: with 1000 blocks, 300 reserved and size
// 128, 700 / 128 gives 5 samples. A reservation above the total gives 0 instead of wrapping
// around.
std::uint64_t admission_budget(std::uint64_t total_blocks, std::uint64_t reserved, std::uint64_t attention_size) {
  if (attention_size == 0) base::panic_divide_by_zero();
  return (total_blocks > reserved ? total_blocks - reserved : 0) / attention_size;
}

base::Result<FifoPolicy, GeneratorError> FifoPolicy::create(const ModelTable& chips, std::uint64_t num_blocks,
                                                            std::shared_ptr<const HfConfig> hf_config,
                                                            const std::optional<SchedulerConfig>& config,
                                                            const AttentionKind& attention) {
  const auto* paged = std::get_if<attention_kind::DecoderOnlyPagedAttention>(&attention);
  if (paged == nullptr) base::panic("FIFO scheduler can only be used for decoder-only paged attention models");
  // Has to come before the first chip is read through chips.begin() below.
  if (chips.empty()) base::panic_index_out_of_bounds("0", "0");
  if (!config) return base::unexpected(generator_error::InvalidConfiguration{"scheduler config must exist"});
  FifoPolicy policy;
  policy.attention_ = paged->options;
  policy.config_ = *config;
  const std::vector<PipelineInfo>& first = chips.begin()->second.pipelines;
  // Taken from the first chip's pipelines only, and then used to check messages for all chips,
  // before route has picked one.
  policy.batch_sizes_ = {sorted_distinct(decode_batch_sizes(first)), sorted_distinct(prefill_batch_sizes(first))};
  for (const auto& [chip, model] : chips) {
    for (const sprinter::Device& device : model.devices) policy.dispatch_->device_loads.emplace_back(device, 0);
    policy.dispatch_->chip_cycle.push_back(chip);
    policy.pools_.emplace(chip, RequestPool()).first->second.reserve(config->max_processing_samples);
    policy.pipelines_.emplace(chip, model.pipelines);
    // One entry per pipeline, in pipeline order, so that the two lists can be read by the same
    // index. Chips have no entry at all outside the beam layout, and schedule_chip then passes an
    // empty span.
    if (const std::optional<std::uint64_t> nbeam = paged->options.separate_shared_prompt_kv_indices_nbeam) {
      std::vector<std::optional<std::uint64_t>>& tokens = policy.beam_max_tokens_[chip];
      for (const PipelineInfo& p : model.pipelines) tokens.push_back(beam_decode_max_tokens(p, *nbeam));
    }
  }
  // As the pools do: a configured limit far beyond what the chips serve takes no memory up front.
  policy.sample_chips_.reserve(std::min<std::uint64_t>(config->max_processing_samples, 4096) * chips.size());
  // Needs the finished chip cycle, which names the chips that get a block manager.
  VL_TRY(block_managers_for_groups(policy.blocks_, policy.dispatch_->chip_cycle, num_blocks));
  for (const PipelineInfo& p : first) {
    if (!p.is_prefill)
      policy.largest_decode_attention_ = std::max(policy.largest_decode_attention_, p.bucket.attention_size);
  }
  // A largest size of 0 would make admission_budget stop on a division by zero at the first
  // dispatch.
  if (policy.largest_decode_attention_ == 0) base::panic("no decode pipeline");
  // With 100 blocks and size 128 the admission budget would be 100 / 128 = 0 even on an idle chip,
  // so no sample could ever start.
  if (num_blocks < policy.largest_decode_attention_) {
    return base::unexpected(generator_error::SchedulerInitError{
        fmt::format("the number of available blocks ({}) is smaller than the maximum attention size ({})", num_blocks,
                    policy.largest_decode_attention_)});
  }
  policy.hf_config_ = std::move(hf_config);
  policy.total_blocks_ = num_blocks;
  return policy;
}

RequestPool& FifoPolicy::pool(std::uint64_t chip) { return entry_of(pools_, chip); }

std::uint64_t& FifoPolicy::load_of(const sprinter::Device& device) {
  auto& loads = dispatch_->device_loads;
  // A linear search over the devices of all chips; a device that create did not list stops the
  // engine.
  const auto found = std::ranges::find(loads, device, &std::pair<sprinter::Device, std::uint64_t>::first);
  if (found == loads.end()) base::panic_no_entry_for_key();
  return found->second;
}

bool FifoPolicy::chip_busy(std::uint64_t chip) const {
  return std::ranges::any_of(dispatch_->device_loads,
                             [&](const auto& entry) { return chip_of(entry.first) == chip && entry.second > 0; });
}

void FifoPolicy::increase_device_load(const sprinter::Device& device, std::uint64_t amount) {
  load_of(device) += amount;
}
void FifoPolicy::decrease_device_load(const sprinter::Device& device, std::uint64_t amount) {
  load_of(device) -= amount;
}

std::vector<std::pair<sprinter::Device, std::uint64_t>> FifoPolicy::free_queue_slots(std::uint64_t chip,
                                                                                     const BufferPool& pool) const {
  std::vector<std::pair<sprinter::Device, std::uint64_t>> slots;
  for (const auto& [device, load] : dispatch_->device_loads) {
    // Skipping a device at or over the limit also keeps the unsigned subtraction below from
    // wrapping.
    if (chip_of(device) != chip || load >= config_.npu_queue_limit) continue;
    // With a limit of 4, a load of 3 and 2 free buffer sets, the device gets min(1, 2) = 1 place.
    const std::uint64_t places = std::min(config_.npu_queue_limit - load, pool.free_slots(device));
    if (places > 0) slots.emplace_back(device, places);
  }
  if (slots.empty()) return slots;
  return spread_queue_slots(std::move(slots));
}

// Only a prefill picks a chip; a decode or a completion must find the one its sample was given.
// The chip argument is written only when the result is true.
bool FifoPolicy::route(const RequestMessage& message, std::uint64_t& chip) {
  if (const auto* prefill = std::get_if<PrefillRequest>(&message)) {
    const std::uint64_t rows = prefill->payload.input_ids.rows();
    if (batch_sizes_.prefill.empty()) base::panic_index_out_of_bounds("0", "0");
    if (rows > batch_sizes_.prefill.back()) too_many_rows("Prefill", rows, batch_sizes_.prefill.back());
    // A new sample has held no blocks yet, so it can have none to give back.
    if (!prefill->request_metadata.unused_kv_indices.empty())
      base::panic_assertion_failed("unused_kv_indices.is_empty()");
    // The position lives in the shared Dispatch, so policies that share it advance one common
    // cycle. With three chips, position 2 is followed by (2 + 1) % 3 = 0.
    Dispatch& cycle = *dispatch_;
    chip = cycle.chip_cycle[cycle.next_chip];
    cycle.next_chip = (cycle.next_chip + 1) % cycle.chip_cycle.size();
    // Recorded at routing, before the prefill runs, so a completion that comes in between still
    // finds the chip.
    sample_chips_.insert_or_assign(prefill->sample_metadata.id, chip);
    return true;
  }
  const SampleMetadata* sample = nullptr;
  const RequestMetadata* metadata = nullptr;
  const bool complete = std::holds_alternative<Complete>(message);
  if (const auto* decode = std::get_if<DecodeRequest>(&message)) {
    const std::uint64_t rows = decode->payload.next_tokens.rows();
    if (batch_sizes_.decode.empty()) base::panic_index_out_of_bounds("0", "0");
    if (rows > batch_sizes_.decode.back()) too_many_rows("Decode", rows, batch_sizes_.decode.back());
    sample = &decode->sample_metadata;
    metadata = &decode->request_metadata;
  } else if (complete) {
    sample = &std::get<Complete>(message).sample_metadata;
    metadata = &std::get<Complete>(message).request_metadata;
  } else {
    base::panic("not yet implemented: bert does not have kv indices");
  }
  const std::uint64_t* found = sample_chips_.find(sample->id);
  // A sample ended before its prefill (an abort before the start) holds nothing here.
  if (found == nullptr && complete && metadata->unused_kv_indices.empty()) {
    VL_DEBUG(kPolicyCommonTarget, "sample {} is completed without single prefill request", sample_id_text(sample->id));
    return false;
  }
  // What is left without a chip is a decode of an unknown sample, or a completion that returns
  // blocks although no chip is known for them.
  if (found == nullptr) base::panic_no_entry_for_key();
  // Copied before the erase below, which ends the life of the entry that found points to.
  chip = *found;
  if (complete) sample_chips_.erase(sample->id);
  // Applies to decodes and completions alike. The release happens while routing, so the blocks are
  // available to the batches dispatched later in the same step.
  if (const I32Matrix& unused = metadata->unused_kv_indices; !unused.empty()) {
    BlockManager& blocks = entry_of(blocks_, chip);
    for (const std::int32_t index : unused.values()) blocks.release(static_cast<BlockId>(index));
  }
  return true;
}

std::vector<DecoderAction> FifoPolicy::schedule(std::vector<RequestMessage> messages, const DecoderInterface& interface,
                                                BufferPool& pool) {
  return schedule_step(messages, interface, pool);
}

// Order matters: all messages are routed before any chip is dispatched, so returned blocks and new
// arrivals count in this step's batches.
std::vector<DecoderAction> FifoPolicy::schedule_step(std::vector<RequestMessage>& messages,
                                                     const DecoderInterface& interface, BufferPool& pool) {
  const base::log::Span span = schedule_span(messages.size());
  const base::log::SpanGuard entered = span.enter();
  VL_TRACE(kFifoTarget, "Schedule received {} number of requests", messages.size());
  const Arrivals arrivals = route_all(messages);
  // The blocks the step's messages gave back are free in this record already.
  log_state(true);
  // The messages that nothing routed go when the step ends, as those no pool holds.
  struct Unrouted {
    std::vector<RequestMessage>& messages;
    // Once the lists have been swapped, messages names the spare list, which is already empty; the
    // clear has an effect in a step where nothing was routed.
    ~Unrouted() { messages.clear(); }
  } unrouted{messages};
  std::shared_ptr<std::vector<RequestMessage>> step;
  if (!arrivals.at.empty()) {
    // The step's list changes places with the spare one, which the caller keeps for its next
    // messages, made as long as this one.
    step = spare_messages_ ? std::move(spare_messages_) : std::make_shared<std::vector<RequestMessage>>();
    // The swap keeps the messages in order, so the positions collected in arrivals still point at
    // the right ones.
    step->swap(messages);
    messages.reserve(step->size());
    add_arrivals(step, arrivals);
  }
  std::vector<DecoderAction> actions = dispatch(interface, pool);
  // A list no pool holds any more is the next spare; one that holds pending decodes stays with
  // its pool alone.
  if (step.use_count() == 1) {
    // A step without arrivals leaves step null with a use count of 0, so it does not get here and
    // the old spare stays. When a pool still holds the list there is no spare, and the next step
    // with arrivals makes a new one.
    step->clear();
    spare_messages_ = std::move(step);
  }
  log_state(false);
  if (state_records_wanted()) log_action_metadata(actions);
  return actions;
}

std::vector<DecoderAction> FifoPolicy::dispatch(const DecoderInterface& interface, BufferPool& pool) {
  std::vector<DecoderAction> actions;
  // Chips are taken in ascending order of their number, and their actions are appended to one list
  // in that order.
  for (const auto& [chip, unused] : pools_) schedule_chip(chip, interface, pool, actions);
  return actions;
}

void FifoPolicy::log_state(bool is_prior) const {
  // Returns before the free blocks are gathered, so a step costs nothing here when the records are
  // not wanted.
  if (!state_records_wanted()) return;
  std::map<std::uint64_t, std::uint64_t> free_blocks;
  for (const auto& [chip, blocks] : blocks_) free_blocks.emplace(chip, blocks.free_count());
  log_scheduler_state(free_blocks, dispatch_->device_loads, pools_, is_prior);
}

void FifoPolicy::route_into(const RequestMessage& message, std::size_t position, Arrivals& arrivals) {
  std::uint64_t chip = 0;
  if (!route(message, chip)) return;
  // A dropped message leaves a gap in the positions: if the second of three is dropped, at holds 0
  // and 2. With several chips, chips grows in step with at, and add_arrivals relies on equal
  // indices.
  arrivals.at.push_back(position);
  if (pools_.size() > 1) arrivals.chips.push_back(chip);
}

Arrivals FifoPolicy::route_all(const std::vector<RequestMessage>& messages) {
  Arrivals arrivals;
  arrivals.at.reserve(messages.size());
  if (pools_.size() > 1) arrivals.chips.reserve(messages.size());
  // List order counts: a sample's prefill must come before its decodes, and its completion after
  // them, since the completion erases its chip.
  for (std::size_t i = 0; i < messages.size(); ++i) route_into(messages[i], i, arrivals);
  return arrivals;
}

std::vector<std::uint64_t> FifoPolicy::take_in(std::vector<RequestMessage> messages) {
  const Arrivals arrivals = route_all(messages);
  if (arrivals.at.empty()) return {};
  // Moving the vector into shared storage keeps the positions valid, and the shared ownership lets
  // pools hold the messages after this call returns.
  return add_arrivals(std::make_shared<std::vector<RequestMessage>>(std::move(messages)), arrivals);
}

std::vector<std::uint64_t> FifoPolicy::add_arrivals(const std::shared_ptr<std::vector<RequestMessage>>& messages,
                                                    const Arrivals& arrivals) {
  // Each chip's arrivals in chip order, each prefill moved once, straight into its pool, and
  // each decode left in its message: the pools keep the messages while their decode requests,
  // which stay there, are pending.
  std::vector<std::uint64_t> chips;
  // With nothing routed no pool gets a reference to the list, so schedule_step or take_in can let
  // it go.
  if (arrivals.at.empty()) return chips;
  if (pools_.size() == 1) {
    // One chip, the one every routed message goes to: the routed messages are its arrivals.
    chips.push_back(pools_.begin()->first);
    pools_.begin()->second.add_requests(messages, arrivals.at);
    return chips;
  }
  for (const std::uint64_t chip : arrivals.chips) {
    if (std::ranges::find(chips, chip) == chips.end()) chips.push_back(chip);
  }
  std::ranges::sort(chips);
  std::vector<std::size_t> at;
  at.reserve(arrivals.at.size());
  // For positions 0, 2, 3 on chips 1, 0, 1, chip 0 receives position 2 and chip 1 receives 0 and
  // 3, each in arrival order.
  for (const std::uint64_t chip : chips) {
    at.clear();
    for (std::size_t i = 0; i < arrivals.at.size(); ++i) {
      if (arrivals.chips[i] == chip) at.push_back(arrivals.at[i]);
    }
    entry_of(pools_, chip).add_requests(messages, at);
  }
  return chips;
}

const std::vector<PipelineInfo>& FifoPolicy::pipelines(std::uint64_t chip) const { return entry_of(pipelines_, chip); }

void FifoPolicy::schedule_chip(std::uint64_t chip, const DecoderInterface& interface, BufferPool& buffers,
                               std::vector<DecoderAction>& actions) {
  const auto slots = free_queue_slots(chip, buffers);
  RequestPool& pool = entry_of(pools_, chip);
  // With no free place on any device, the pending requests stay in the pool as they are for a
  // later step.
  if (slots.empty()) return;
  // A number of samples, not blocks, and shared by all devices of the chip during this step.
  std::uint64_t budget = admission_budget(total_blocks_, pool.reserved_blocks(), largest_decode_attention_);
  const std::vector<PipelineInfo>& pipelines = entry_of(pipelines_, chip);
  if (config_.prefill_chunk_size) {
    VL_TRACE(kFifoTarget, "enabling chunking with chunk size: {}", *config_.prefill_chunk_size);
    // Runs before the selection, which then orders the requests in their chunked form.
    chunk_prefill(pool, pipelines, *config_.prefill_chunk_size);
  }
  const std::vector<ScheduledItem> ordered = select_and_order(pool, pool.pending_prefills.empty(), config_.is_offline);
  const auto beam = beam_max_tokens_.find(chip);
  // Incomplete batches go out when flushing is forced or when no sample is at the front end, as
  // there is then none to wait for that could fill them. Otherwise they come back in
  // merged.partial.
  MergeResult merged =
      merge(ordered, pool, pipelines, always_flush_ || pool.sent_to_frontend.empty(),
            beam == beam_max_tokens_.end() ? std::span<const std::optional<std::uint64_t>>() : beam->second);
  std::vector<MergedBatch> batches = std::move(merged.batches);
  BlockManager& blocks = entry_of(blocks_, chip);
  const ModelDescription model{&interface, attention_.separate_shared_prompt_kv_indices_nbeam, &decode_rows_};
  for (const auto& [device, count] : slots) {
    if (batches.empty()) break;
    // Cuts the batches to this device's places and the remaining budget; what is left over is
    // offered to the next slot.
    auto [kept, rest] = truncate(std::move(batches), count, budget);
    for (const MergedBatch& batch : kept) {
      if (batch.is_prefill()) {
        // The entries are positions in pending_prefills, so that list must not be reordered
        // between the merge and this lookup.
        for (const std::size_t at : batch.entries) {
          pool.admit(pool.pending_prefills.at(at).item.sample_metadata.id, config_.spare_blocks_ratio, *hf_config_);
        }
        // Each prefill entry uses up one sample of the budget, stopping at 0: a budget of 3 and a
        // batch of 4 leaves 0 rather than a huge unsigned number.
        budget -= std::min<std::uint64_t>(budget, batch.entries.size());
      }
      // One unit per batch, whatever its size, to match the single unit that take_output removes
      // per output.
      increase_device_load(device, 1);
    }
    std::vector<DecoderAction> made = assign(kept, pool, device, blocks, model, buffers, is_spec_dec_);
    for (DecoderAction& action : made) actions.push_back(std::move(action));
    batches = std::move(rest);
  }
  // Rejoins the held-back batches with those that found no place, so that keep_pending sees
  // everything that was not dispatched.
  for (MergedBatch& b : merged.partial) batches.push_back(std::move(b));
  pool.keep_pending(batches);
}

void FifoPolicy::handle_output(ForwardOutputMeta meta, DecoderOutput output) {
  const base::log::Span span = handle_output_span();
  const base::log::SpanGuard entered = span.enter();
  take_output(std::move(meta), std::move(output));
}

void FifoPolicy::take_output(ForwardOutputMeta meta, DecoderOutput output) {
  // The device is read here and for the pool lookup before meta is moved away below.
  decrease_device_load(meta.device, 1);
  RequestPool& pool = entry_of(pools_, chip_of(meta.device));
  if (output.logits) {
    handle_forward_output(std::move(meta), *output.logits, pool);
  } else {
    // Without logits the pass is only part of the work: the metadata waits in the pool, stamped
    // with the pool's next number, as a continuation with the pipeline id from the output.
    pool.pending_continuations.emplace_back(pool.next_stamp(), Continuation{output.pipeline_id, std::move(meta)});
  }
}

}  // namespace generator
