/*
 * Keeps the requests that wait for a step, the samples in flight and the blocks reserved for them.
 * Prefills are moved into the pool, but pending decodes are plain pointers, either into a shared
 * message vector kept in held_messages_ or into a heap copy in owned_decodes_. Whatever drops one
 * of those stores must first clear or re-home the decodes that point into it. Reservations are
 * added by admit and taken off when a sample completes or is replaced. The free functions at the
 * end choose a pipeline for a batch and share out queue slots.
 */
#include "generator/scheduler/request_pool.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "base/arith.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/hf_config.h"
#include "generator/scheduler/policy_common.h"

namespace generator {

// The decode must already sit where it will stay, since its address is stored. Its arrival means
// the sample is back from its caller, so the sent mark goes; a missing mark is logged and the
// decode stays queued.
void RequestPool::queue_decode(DecodeRequest* decode) {
  const SampleId id = decode->sample_metadata.id;
  pending_decodes.push_back({next_stamp(), decode});
  if (!sent_to_frontend.erase(id)) {
    VL_ERROR(kPolicyCommonTarget, "sample {} was not sent to frontend", sample_id_text(id));
  }
}

void RequestPool::add_requests(std::vector<RequestMessage> messages) {
  std::vector<std::size_t> all(messages.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  add_requests(std::make_shared<std::vector<RequestMessage>>(std::move(messages)), all);
}

void RequestPool::add_requests(const std::shared_ptr<std::vector<RequestMessage>>& messages,
                               std::span<const std::size_t> at) {
  // Held first, so that no pending decode points into messages the pool does not hold.
  held_messages_.push_back(messages);
  bool pointed = false;
  for (const std::size_t i : at) {
    RequestMessage& message = messages->at(i);
    if (auto* decode = std::get_if<DecodeRequest>(&message)) {
      // A step's usual message, queued here where it stays.
      pointed = true;
      queue_decode(decode);
    } else {
      take(message, true);
    }
  }
  // No decode points into these messages, so the hold taken above, still the last one, is dropped
  // at once.
  if (!pointed) {
    held_messages_.pop_back();
    return;
  }
  // Runs after the loop because it may clear held_messages_, and a decode queued after that would
  // point into messages the pool no longer holds.
  bound_decode_store();
}

void RequestPool::add_request(RequestMessage&& message) {
  take(message, false);
  bound_decode_store();
}

// Unlike queue_decode, this leaves sent_to_frontend alone.
void RequestPool::add_decode(DecodeRequest&& request) {
  owned_decodes_.push_back(std::make_unique<DecodeRequest>(std::move(request)));
  pending_decodes.push_back({next_stamp(), owned_decodes_.back().get()});
  bound_decode_store();
}

void RequestPool::take(RequestMessage& message, bool in_place) {
  if (auto* prefill = std::get_if<PrefillRequest>(&message)) {
    const SampleId id = prefill->sample_metadata.id;
    InflightSample fresh{prefill->sample_metadata, prefill->payload.input_ids.cols(), false, 0};
    // A repeated id replaces the old record. Its reservation is released first, or those blocks
    // would stay counted with no sample to give them back.
    if (const auto [at, added] = inflight_samples_.try_emplace(id, fresh); !added) {
      release(at->second);
      at->second = std::move(fresh);
    }
    pending_prefills.emplace_back(next_stamp(), std::move(*prefill));
  } else if (auto* decode = std::get_if<DecodeRequest>(&message)) {
    if (!in_place) {
      owned_decodes_.push_back(std::make_unique<DecodeRequest>(std::move(*decode)));
      decode = owned_decodes_.back().get();
    }
    queue_decode(decode);
  } else if (std::holds_alternative<BertRequest>(message)) {
    VL_ERROR(kPolicyCommonTarget, "RequestPool doesn't support BertUnsplitForward request");
  } else {
    const SampleId id = std::get<Complete>(message).sample_metadata.id;
    if (const auto found = inflight_samples_.find(id); found != inflight_samples_.end()) {
      release(found->second);
      inflight_samples_.erase(found);
    } else {
      VL_ERROR(kPolicyCommonTarget, "sample {} was not in inflight samples", sample_id_text(id));
    }
    if (!sent_to_frontend.erase(id)) {
      VL_DEBUG(kPolicyCommonTarget, "sample {} is completed without single prefill request", sample_id_text(id));
    }
  }
}

// Afterwards every pending decode lives in owned_decodes_, which is why the held messages can be
// cleared at the end, and stored decodes that are no longer pending are destroyed.
void RequestPool::own_pending_decodes() {
  // A decode the store holds already stays where it is: while prefills go one by one, the
  // decodes that wait for them are held step after step, and moving each of them anew every
  // step made the prefills' steps cost the square of the samples.
  const auto by_address = [](const std::unique_ptr<DecodeRequest>& stored, const DecodeRequest* decode) {
    return std::less<const DecodeRequest*>()(stored.get(), decode);
  };
  // Sorting moves the owning pointers and not the requests, so addresses in pending_decodes stay
  // valid, and each can be found by binary search.
  std::ranges::sort(owned_decodes_, [&](const auto& a, const auto& b) { return by_address(a, b.get()); });
  std::vector<bool> still_pending(owned_decodes_.size());
  std::vector<std::unique_ptr<DecodeRequest>> owned;
  owned.reserve(pending_decodes.size());
  for (PoolEntry<DecodeRequest*>& entry : pending_decodes) {
    const auto stored = std::lower_bound(owned_decodes_.begin(), owned_decodes_.end(), entry.item, by_address);
    if (stored != owned_decodes_.end() && stored->get() == entry.item) {
      still_pending[static_cast<std::size_t>(stored - owned_decodes_.begin())] = true;
      continue;
    }
    owned.push_back(std::make_unique<DecodeRequest>(std::move(*entry.item)));
    entry.item = owned.back().get();
  }
  for (std::size_t i = 0; i < owned_decodes_.size(); ++i) {
    if (still_pending[i]) owned.push_back(std::move(owned_decodes_[i]));
  }
  owned_decodes_ = std::move(owned);
  held_messages_.clear();
}

void RequestPool::bound_decode_store() {
  // With 10 pending decodes the limit is 36, and the 37th stored item triggers the move. That
  // leaves one stored item per pending decode, well under the limit, so the work is not repeated
  // on every call.
  if (held_messages_.size() + owned_decodes_.size() > 2 * pending_decodes.size() + 16) own_pending_decodes();
}

void RequestPool::admit(SampleId id, float spare_blocks_ratio, const HfConfig& hf_config) {
  const auto found = inflight_samples_.find(id);
  if (found == inflight_samples_.end()) base::panic_no_entry_for_key();
  InflightSample& sample = found->second;
  const std::uint64_t reservation = sample_reservation(sample, spare_blocks_ratio, hf_config);
  release(sample);
  sample.admitted = true;
  sample.reservation = reservation;
  reserved_ += reservation;
}

// Leaves the sample marked as admitted, so the caller must overwrite or erase the record right
// after; a second release would subtract the same blocks twice.
void RequestPool::release(const InflightSample& sample) {
  if (sample.admitted) reserved_ -= sample.reservation;
}

std::uint64_t RequestPool::reserved_blocks() const noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return reserved_ > kMax ? kMax : static_cast<std::uint64_t>(reserved_);
}

// With max_tokens 100, ratio 0.25, best_of 2 and a prompt of 30 this is 75 x 2 + 30 = 180. Without
// sampling parameters the model's full position count stands in for the generated part and the
// ratio plays no role. The position count must exist in both cases.
std::uint64_t sample_reservation(const InflightSample& sample, float spare_blocks_ratio, const HfConfig& hf_config) {
  const auto positions = hf_config.max_position_embeddings();
  if (!positions) base::panic("max_position_embeddings or n_positions must exist");
  std::uint64_t need = 0;
  if (const auto& params = sample.metadata.sampling_params) {
    const float kept = 1.0F - spare_blocks_ratio;
    const auto tokens = base::saturating_cast<std::uint64_t>(static_cast<float>(params->max_tokens) * kept);
    need = base::saturating_mul(tokens, static_cast<std::uint64_t>(std::max(params->best_of, 0)));
  } else {
    need = static_cast<std::uint64_t>(static_cast<std::int64_t>(*positions));
  }
  return base::saturating_add(need, sample.prompt_len);
}

void RequestPool::reserve(std::uint64_t samples) {
  // A configured limit far beyond what a chip serves takes no memory up front.
  const std::uint64_t room = std::min<std::uint64_t>(samples, 4096);
  inflight_samples_.reserve(4 * room);
  sent_to_frontend.reserve(room);
}

namespace {

// Rebuilds the list in the order of the held batches and drops entries that no batch names.
// Indices refer to the list as it was before the call.
template <class T>
void keep_entries(std::vector<PoolEntry<T>>& list, std::span<const MergedBatch> held, PendingKind kind) {
  std::vector<PoolEntry<T>> kept;
  for (const MergedBatch& batch : held) {
    if (batch.kind != kind) continue;
    for (const std::size_t at : batch.entries) {
      if (at >= list.size()) base::panic_index_out_of_bounds(std::to_string(list.size()), std::to_string(at));
      kept.push_back(std::move(list[at]));
    }
  }
  list = std::move(kept);
}

}  // namespace

void RequestPool::keep_pending(std::span<const MergedBatch> held) {
  if (held.empty()) {
    // The usual end of a step: everything went out, and the lists keep their room.
    pending_prefills.clear();
    pending_decodes.clear();
    pending_continuations.clear();
    held_messages_.clear();
    owned_decodes_.clear();
    return;
  }
  keep_entries(pending_prefills, held, PendingKind::Prefill);
  keep_entries(pending_decodes, held, PendingKind::Decode);
  keep_entries(pending_continuations, held, PendingKind::Continuation);
  // The held decodes outlive the step's messages.
  own_pending_decodes();
}

std::optional<std::pair<PipelineId, llm_common::Bucket>> find_fitting_pipeline(std::span<const PipelineInfo> pipelines,
                                                                               bool is_prefill,
                                                                               std::uint64_t batch_size,
                                                                               std::uint64_t attention_size,
                                                                               std::uint64_t new_tokens) {
  const PipelineInfo* best = nullptr;
  for (const PipelineInfo& p : pipelines) {
    const llm_common::Bucket& b = p.bucket;
    // The last test is on room for new tokens: attention size 2048 with a cache of 1920 takes at
    // most 128. Among the fitting buckets the smallest wins, and the first one on a tie.
    if (p.is_prefill != is_prefill || b.batch_size < batch_size || b.attention_size < attention_size ||
        b.attention_size - b.kv_cache_size < new_tokens) {
      continue;
    }
    if (best == nullptr || llm_common::Bucket::cmp(b, best->bucket) < 0) best = &p;
  }
  if (best == nullptr) return std::nullopt;
  return std::pair{best->id, best->bucket};
}

// Splits each device's slots into turns so that the fullest go first and then fall just below the
// next. From A 4 and B 2, A takes 3, B takes 2, then A takes its last 1. Devices with equal counts
// take all they have left, in order.
std::vector<std::pair<sprinter::Device, std::uint64_t>> spread_queue_slots(
    std::vector<std::pair<sprinter::Device, std::uint64_t>> slots) {
  std::vector<std::pair<sprinter::Device, std::uint64_t>> turns;
  if (slots.empty()) base::panic_index_out_of_bounds("0", "0");
  for (;;) {
    std::ranges::stable_sort(slots, [](const auto& a, const auto& b) { return a.second > b.second; });
    const std::uint64_t most = slots.front().second;
    if (most == 0) return turns;
    const auto lower = std::ranges::find_if(slots, [&](const auto& s) { return s.second < most; });
    if (lower == slots.end()) {
      turns.insert(turns.end(), slots.begin(), slots.end());
      return turns;
    }
    const std::uint64_t n = lower->second;
    for (auto& [device, count] : slots) {
      if (count <= n) break;
      // A count of 1 exceeds n only when n is 0, where the formula would give 2, more than is
      // left.
      const std::uint64_t take = count == 1 ? 1 : count - n + 1;
      turns.emplace_back(device, take);
      count -= take;
    }
  }
}

}  // namespace generator
