/*
 * Chooses the next batch for each free device queue place of a paged-attention decoder, on top of
 * a FifoPolicy that holds the request pools, block managers and device loads. create() plans a
 * fixed list of batch groups per chip from the expected size of the samples. For each place,
 * dispatch_one() prefers the newest prefill while there is room; without room, decodes leave only
 * through an idle batch group. That group is marked in flight and its index travels in the
 * action's metadata, so that handle_output() can free it before the FifoPolicy takes the output.
 */
#include "generator/scheduler/offline_policy.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/arith.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/pipeline/bucket_queries.h"
#include "generator/scheduler/batch_inputs.h"
#include "generator/scheduler/policy_common.h"
#include "generator/scheduler/policy_spans.h"
#include "generator/scheduler/slot_planning.h"

namespace generator {

namespace {

constexpr std::string_view kOfflineTarget = "velmora_generator::scheduler::scheduling_policy::gptj::offline";

// The decode batch of the pool's pending decodes at `entries`: rows, the longest sequence and
// the most new tokens; its smallest fitting decode pipeline. In the beam layout a pipeline of
// attention a holds a - max_tokens prompt tokens: the batch needs shared prompt + max_tokens.
MergedBatch decode_batch(std::vector<std::size_t> entries, const RequestPool& pool,
                         std::span<const PipelineInfo> pipelines, bool beam_layout) {
  std::uint64_t rows = 0;
  std::uint64_t attention = 0;
  std::uint64_t new_tokens = 0;
  for (const std::size_t at : entries) {
    const DecodeRequest& request = *pool.pending_decodes.at(at).item;
    const Decode& d = request.payload;
    rows += d.kv_indices.rows();
    // The sequence length after this step counts the cached tokens and the new ones: 10 block
    // columns and 1 new token need an attention of 11.
    attention = std::max(attention, d.next_tokens.cols() + d.kv_indices.cols());
    // In the beam layout the full length counts from the first step: a shared prompt of 100 with
    // max_tokens 128 needs 228, although the sequence may have only 101 tokens so far.
    if (beam_layout && request.sample_metadata.sampling_params) {
      attention = std::max(attention, base::saturating_add(d.shared_prompt_length,
                                                           request.sample_metadata.sampling_params->max_tokens));
    }
    new_tokens = std::max(new_tokens, d.next_tokens.cols());
  }
  const auto fit = find_fitting_pipeline(pipelines, false, rows, attention, new_tokens);
  if (!fit) base::panic("No available bucket for this request");
  return {PendingKind::Decode, std::move(entries), fit->first, fit->second, std::nullopt};
}

}  // namespace

// The cache blocks a sample is expected to use: its prompt once, plus the shortened output for
// each of its best_of sequences. A prompt of 50, max_tokens 100, a ratio of 0.25 and best_of 4
// give 75 * 4 + 50 = 350. A negative best_of counts as 0 instead of wrapping to a huge unsigned
// number, and the sums saturate.
std::uint64_t expected_footprint(const SampleInfo& sample, float spare_blocks_ratio) {
  const auto tokens = base::saturating_cast<std::uint64_t>(static_cast<float>(sample.sampling_params.max_tokens) *
                                                           (1.0F - spare_blocks_ratio));
  const std::uint64_t decode =
      base::saturating_mul(tokens, static_cast<std::uint64_t>(std::max(sample.sampling_params.best_of, 0)));
  return base::saturating_add(decode, sample.prompt_len);
}

// Wrong use, such as another attention kind, an empty table, or no configuration or samples, stops
// the program. Too few blocks or unsuitable beam pipelines come back as a SchedulerInitError, and
// an error of FifoPolicy::create is passed on.
base::Result<OfflinePolicy, GeneratorError> OfflinePolicy::create(
    const ModelTable& chips, std::uint64_t num_blocks, std::shared_ptr<const HfConfig> hf_config,
    const std::optional<SchedulerConfig>& config, const AttentionKind& attention,
    const std::optional<std::vector<SampleInfo>>& sample_infos) {
  const auto* paged = std::get_if<attention_kind::DecoderOnlyPagedAttention>(&attention);
  if (paged == nullptr) base::panic("FIFO scheduler can only be used for decoder-only paged attention models");
  if (chips.empty()) base::panic_index_out_of_bounds("0", "0");
  const std::optional<std::uint64_t> nbeam = paged->options.separate_shared_prompt_kv_indices_nbeam;
  std::vector<std::uint64_t> sizes;
  // Beam layout: the max_tokens each decode pipeline was built for.
  std::vector<std::optional<std::uint64_t>> built;
  for (const PipelineInfo& p : chips.begin()->second.pipelines) {
    if (p.is_prefill) continue;
    const std::uint64_t divisor = nbeam.value_or(1);
    if (divisor == 0) base::panic_divide_by_zero();
    // In the beam layout the size is counted in requests, not rows: a batch size of 16 with 4
    // beams gives 4.
    sizes.push_back(p.bucket.batch_size / divisor);
    if (nbeam) built.push_back(beam_decode_max_tokens(p, *nbeam));
  }
  // Sorted and without duplicates, so that dispatch_one() can take the last entry as the largest
  // decode batch.
  std::ranges::sort(sizes);
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  if (!config) base::panic("scheduler config must exist");
  if (!sample_infos) base::panic("sample_infos` is currently required for offline scenario");
  std::uint64_t largest = 0;
  for (const PipelineInfo& p : chips.begin()->second.pipelines) largest = std::max(largest, p.bucket.attention_size);
  if (chips.begin()->second.pipelines.empty()) base::panic_index_out_of_bounds("0", "0");
  // Sample j goes to chip j mod n, as the chip cycle will send it.
  std::vector<std::vector<const SampleInfo*>> shares(chips.size());
  for (std::size_t j = 0; j < sample_infos->size(); ++j) shares[j % chips.size()].push_back(&(*sample_infos)[j]);
  std::map<std::uint64_t, std::vector<BatchGroup>> groups;
  std::size_t position = 0;
  // The share is found by the chip's place in the table, not by its key, so keys need not start at
  // 0 or be contiguous. With 2 chips and 5 samples, the first chip plans for samples 0, 2 and 4.
  for (const auto& [chip, model] : chips) {
    const std::vector<const SampleInfo*>& share = shares[position++];
    double sum = 0;
    for (const SampleInfo* sample : share)
      sum += static_cast<double>(expected_footprint(*sample, config->spare_blocks_ratio));
    const auto mean = base::saturating_cast<std::uint64_t>(sum / static_cast<double>(share.size()));
    if (mean == 0) base::panic_divide_by_zero();
    // The groups are planned for the chip's total queue places and for the number of average
    // samples its blocks can hold: 2 devices with a limit of 3 give 6 places, and 7000 blocks with
    // a mean of 350 give 20 samples.
    const std::uint64_t slots = base::saturating_mul(std::uint64_t{model.devices.size()}, config->npu_queue_limit);
    for (const std::uint64_t size : choose_batch_groups(sizes, slots, num_blocks / mean)) {
      groups[chip].push_back({size, false});
    }
  }
  // The largest attention size of any pipeline, prefill or decode, sets the minimum.
  if (num_blocks < largest) {
    return base::unexpected(generator_error::SchedulerInitError{fmt::format(
        "the number of available blocks ({}) is smaller than the maximum attention size ({})", num_blocks, largest)});
  }
  if (nbeam) {
    // Its decode batches mix max_tokens, which the beam layout must have one of per batch: one
    // max_tokens for every decode pipeline (the submission refuses any other) keeps them whole.
    std::ranges::sort(built);
    built.erase(std::unique(built.begin(), built.end()), built.end());
    // After the duplicates are gone, more than one entry means mixed values, and a single empty
    // entry means that no max_tokens is known. With no decode pipeline the list is empty and
    // passes. Empty entries sort first, so the message may read "none, 128, 256".
    if (built.size() > 1 || (built.size() == 1 && !built.front())) {
      std::string listed;
      for (const auto& m : built) {
        listed += fmt::format("{}{}", listed.empty() ? "" : ", ", m ? std::to_string(*m) : "none");
      }
      return base::unexpected(generator_error::SchedulerInitError{fmt::format(
          "the offline policy needs the beam-layout decode pipelines built for one max_tokens, not for {}", listed)});
    }
  }
  SchedulerConfig fifo_config = *config;
  // Chunking is turned off because dispatch_one() puts a whole prompt into one prefill action and
  // looks for a pipeline that takes all its tokens at once.
  fifo_config.prefill_chunk_size = std::nullopt;
  auto fifo = FifoPolicy::create(chips, num_blocks, std::move(hf_config), fifo_config, attention);
  if (!fifo) return base::unexpected(std::move(fifo.error()));
  OfflinePolicy policy(std::move(*fifo));
  policy.decode_batch_sizes_ = std::move(sizes);
  policy.groups_ = std::move(groups);
  policy.largest_attention_ = largest;
  return policy;
}

const std::vector<BatchGroup>& OfflinePolicy::batch_groups(std::uint64_t chip) const {
  const auto found = groups_.find(chip);
  if (found == groups_.end()) base::panic_no_entry_for_key();
  return found->second;
}

std::vector<DecoderAction> OfflinePolicy::schedule(std::vector<RequestMessage> messages,
                                                   const DecoderInterface& interface, BufferPool& pool) {
  const base::log::Span span = schedule_span(messages.size());
  const base::log::SpanGuard entered = span.enter();
  VL_TRACE(kOfflineTarget, "Schedule received {} number of requests", messages.size());
  // Checked before take_in() receives the messages, so no request of the call enters a pool if one
  // of them is refused.
  for (const RequestMessage& message : messages) {
    if (std::holds_alternative<BertRequest>(message)) base::panic("not yet implemented: bert does not have kv indices");
  }
  std::vector<DecoderAction> actions;
  for (const std::uint64_t chip : fifo_.take_in(std::move(messages))) {
    for (const auto& [device, count] : fifo_.free_queue_slots(chip, pool)) {
      for (std::uint64_t n = 0; n < count; ++n) {
        // The lists are looked at again for each place, since every action made takes its requests
        // out of them.
        const RequestPool& requests = fifo_.pool(chip);
        if (requests.pending_prefills.empty() && requests.pending_decodes.empty()) break;
        std::optional<DecoderAction> action = dispatch_one(chip, device, interface, pool);
        // No action means that decodes must wait for a group or for more company, or that only
        // prefills wait and there is no room. The requests stay in the pool.
        if (!action) continue;
        fifo_.increase_device_load(device, 1);
        actions.push_back(std::move(*action));
      }
    }
  }
  return actions;
}

// Makes at most one action for one queue place. The batch names its requests by their index in the
// pending lists, so these lists must not change between choosing the batch and the end of
// assign().
std::optional<DecoderAction> OfflinePolicy::dispatch_one(std::uint64_t chip, const sprinter::Device& device,
                                                         const DecoderInterface& interface, BufferPool& buffers) {
  RequestPool& pool = fifo_.pool(chip);
  const std::vector<PipelineInfo>& pipelines = fifo_.pipelines(chip);
  const bool room = admission_budget(fifo_.total_blocks(), pool.reserved_blocks(), largest_attention_) >= 1;
  const auto found = fifo_.block_managers().find(chip);
  if (found == fifo_.block_managers().end()) base::panic_no_entry_for_key();
  BlockManager& blocks = found->second;
  const ModelDescription model{&interface, fifo_.attention().separate_shared_prompt_kv_indices_nbeam,
                               &fifo_.decode_rows()};
  std::optional<MergedBatch> batch;
  std::optional<std::uint64_t> group_index;
  // There are three cases: without room, decodes go through a batch group; with room but no
  // prefill waiting, decodes go without a group; otherwise one prefill starts. Without room,
  // waiting prefills are passed over.
  if (!room || pool.pending_prefills.empty()) {
    if (pool.pending_decodes.empty()) return std::nullopt;
    std::uint64_t take = 0;
    if (!room) {
      std::vector<BatchGroup>& groups = groups_.at(chip);
      const auto free = std::ranges::find_if(groups, [](const BatchGroup& g) { return !g.in_flight; });
      if (free == groups.end()) return std::nullopt;
      take = free->batch_size;
      // With a group of 8 and 5 waiting decodes, the 5 stay while the chip is busy or a sample is
      // with its caller; otherwise they go as a batch of 5 that still occupies the group.
      if (take > pool.pending_decodes.size()) {
        // The group waits for more decodes, unless none can come: no action of the chip is
        // unanswered and no sample is with its caller, and without room no prefill starts.
        // It then takes those that wait, which would otherwise wait for ever.
        if (fifo_.chip_busy(chip) || !pool.sent_to_frontend.empty()) return std::nullopt;
        take = pool.pending_decodes.size();
      }
      group_index = static_cast<std::uint64_t>(free - groups.begin());
    } else {
      if (decode_batch_sizes_.empty()) base::panic_index_out_of_bounds("0", "0");
      // Here a smaller batch is sent at once instead of waiting, and its size is capped by the
      // largest decode pipeline.
      take = std::min<std::uint64_t>(pool.pending_decodes.size(), decode_batch_sizes_.back());
    }
    // The last `take` entries: for a batch group in their order, else the newest first.
    const std::size_t first = pool.pending_decodes.size() - take;
    std::vector<std::size_t> entries;
    // Of 10 waiting decodes and a take of 4, a group gets entries 6, 7, 8, 9 and the other case 9,
    // 8, 7, 6. Both use the same tail of the list, which is what the erase below removes.
    for (std::size_t i = 0; i < take; ++i) entries.push_back(group_index ? first + i : first + take - 1 - i);
    batch = decode_batch(std::move(entries), pool, pipelines, model.nbeam.has_value());
  } else {
    const std::size_t last = pool.pending_prefills.size() - 1;
    const PrefillRequest& request = pool.pending_prefills[last].item;
    pool.admit(request.sample_metadata.id, fifo_.config().spare_blocks_ratio, fifo_.hf_config());
    const I32Matrix& ids = request.payload.input_ids;
    // Pointers are sorted because the pipeline list belongs to the FifoPolicy and keeps its own
    // order. Taking the first fit in ascending bucket order avoids a larger bucket than needed.
    std::vector<const PipelineInfo*> ordered;
    for (const PipelineInfo& p : pipelines) {
      if (p.is_prefill) ordered.push_back(&p);
    }
    std::ranges::stable_sort(ordered, [](const PipelineInfo* a, const PipelineInfo* b) {
      return llm_common::Bucket::cmp(a->bucket, b->bucket) < 0;
    });
    for (const PipelineInfo* p : ordered) {
      // The attention size less the cached part is the room for new tokens: a bucket of attention
      // 512 with a cache size of 384 takes 128, so a prompt of 200 tokens is passed on to a later
      // bucket although 200 is below 512.
      if (p->bucket.batch_size >= ids.rows() && p->bucket.attention_size >= ids.cols() &&
          p->bucket.attention_size - p->bucket.kv_cache_size >= ids.cols()) {
        batch = MergedBatch{PendingKind::Prefill, {last}, p->id, p->bucket, std::nullopt};
        break;
      }
    }
    if (!batch) base::panic("No available bucket for this request");
  }
  // The batch is handed over as a span of one element, so exactly one action is expected back; the
  // check below stops on any other count.
  std::vector<DecoderAction> made = assign(std::span(&*batch, 1), pool, device, blocks, model, buffers, false);
  // The dispatched requests were the last of their list.
  if (batch->is_prefill()) {
    pool.pending_prefills.pop_back();
  } else {
    pool.pending_decodes.erase(pool.pending_decodes.end() - static_cast<std::ptrdiff_t>(batch->entries.size()),
                               pool.pending_decodes.end());
  }
  if (made.size() != 1) base::panic_assert_eq_failed(fmt::format("{}", made.size()), "1");
  // The group is taken only once the action exists, so the early returns above leave it idle. The
  // index refers to this chip's list and is valid only together with the chip of the action's
  // device.
  if (group_index) {
    groups_.at(chip)[*group_index].in_flight = true;
    made.front().meta.batch_group = group_index;
  }
  return std::move(made.front());
}

void OfflinePolicy::handle_output(ForwardOutputMeta meta, DecoderOutput output) {
  const base::log::Span span = handle_output_span();
  const base::log::SpanGuard entered = span.enter();
  // Outputs of prefills and of decodes sent while there was room carry no group, so they change
  // none.
  if (meta.batch_group) {
    std::vector<BatchGroup>& groups = groups_.at(chip_of(meta.device));
    if (*meta.batch_group >= groups.size()) {
      base::panic_index_out_of_bounds(fmt::format("{}", groups.size()), fmt::format("{}", *meta.batch_group));
    }
    BatchGroup& group = groups[*meta.batch_group];
    // A group has at most one unanswered batch, so an output for an idle group stops.
    if (!group.in_flight) base::panic_assertion_failed("*in_flight");
    group.in_flight = false;
  }
  // Comes last because it gives away the metadata that the group lookup reads.
  fifo_.take_output(std::move(meta), std::move(output));
}

}  // namespace generator
