#include "generator/scheduler/batching.h"

#include <algorithm>
#include <map>

#include "base/panic.h"

namespace generator {

namespace {

std::uint64_t cost(const llm_common::Bucket& b) { return (b.attention_size - b.kv_cache_size) * b.attention_size; }

// Smallest cost, then smaller attention, then larger batch; the earlier on a full tie.
bool better(const llm_common::Bucket& a, const llm_common::Bucket& b) {
  if (cost(a) != cost(b)) return cost(a) < cost(b);
  if (a.attention_size != b.attention_size) return a.attention_size < b.attention_size;
  return a.batch_size > b.batch_size;
}

template <class Fits>
const PipelineInfo* best_pipeline(std::span<const PipelineInfo> pipelines, Fits fits) {
  const PipelineInfo* best = nullptr;
  for (const PipelineInfo& p : pipelines) {
    if (fits(p) && (best == nullptr || better(p.bucket, best->bucket))) best = &p;
  }
  return best;
}

std::optional<std::uint64_t> max_tokens_of(const SampleMetadata& sample) {
  if (!sample.sampling_params) return std::nullopt;
  return sample.sampling_params->max_tokens;
}

struct OpenBatch {
  const PipelineInfo* pipeline = nullptr;
  std::vector<DecodeRequest> requests;
  std::vector<std::uint64_t> stamps;
  std::optional<std::uint64_t> max_tokens;
  // The kv_indices rows of the requests.
  std::uint64_t rows = 0;

  MergedBatch take() {
    MergedBatch batch{std::move(requests), std::move(stamps), pipeline->id, pipeline->bucket, max_tokens};
    requests.clear();
    stamps.clear();
    rows = 0;
    return batch;
  }
};

}  // namespace

std::vector<ScheduledItem> select_and_order(RequestPool& pool, bool decode_execute_cond, bool is_offline) {
  std::vector<ScheduledItem> items;
  items.reserve(pool.pending_continuations.size() + pool.pending_decodes.size() + pool.pending_prefills.size());
  for (auto& entry : pool.pending_continuations) items.emplace_back(std::move(entry.item), entry.stamp);
  pool.pending_continuations.clear();
  if (!is_offline) {
    const auto by_arrival = [](const auto& a, const auto& b) {
      return a.item.sample_metadata.arrived_at < b.item.sample_metadata.arrived_at;
    };
    // Decodes mostly arrive in order: checking is cheaper than moving every request.
    if (!std::ranges::is_sorted(pool.pending_decodes, by_arrival))
      std::ranges::stable_sort(pool.pending_decodes, by_arrival);
  }
  const auto add_decodes = [&] {
    for (auto& entry : pool.pending_decodes) items.emplace_back(std::move(entry.item), entry.stamp);
    pool.pending_decodes.clear();
  };
  const auto add_prefills = [&] {
    for (auto& entry : pool.pending_prefills) items.emplace_back(std::move(entry.item), entry.stamp);
    pool.pending_prefills.clear();
  };
  if (decode_execute_cond) {
    add_decodes();
    add_prefills();
  } else {
    add_prefills();
    add_decodes();
  }
  return items;
}

MergeResult merge(std::vector<ScheduledItem> items, std::span<const PipelineInfo> pipelines, bool flush_all_requests,
                  bool by_max_tokens) {
  MergeResult out;
  // Open decode batches in creation order, found by (pipeline, max_tokens).
  std::vector<OpenBatch> open;
  std::map<std::pair<PipelineId, std::optional<std::uint64_t>>, std::size_t> open_at;
  for (ScheduledItem& item : items) {
    if (auto* prefill = std::get_if<PrefillRequest>(&item.request)) {
      const std::uint64_t len = prefill->payload.input_ids.cols();
      const PipelineInfo* p = best_pipeline(pipelines, [&](const PipelineInfo& c) {
        const auto& b = c.bucket;
        return c.is_prefill && b.attention_size >= len && b.attention_size - b.kv_cache_size >= len &&
               b.batch_size != 0;
      });
      if (p == nullptr) base::panic("No available bucket for this request");
      std::vector<PrefillRequest> one;
      one.push_back(std::move(*prefill));
      out.batches.push_back({std::move(one), {item.stamp}, p->id, p->bucket, std::nullopt});
    } else if (auto* continuation = std::get_if<Continuation>(&item.request)) {
      const auto found = std::ranges::find(pipelines, continuation->pipeline_id, &PipelineInfo::id);
      if (found == pipelines.end()) base::panic_no_entry_for_key();
      out.batches.push_back({std::move(*continuation), {item.stamp}, found->id, found->bucket, std::nullopt});
    } else {
      DecodeRequest& decode = std::get<DecodeRequest>(item.request);
      const std::uint64_t t = decode.payload.next_tokens.cols();
      const std::uint64_t c = decode.payload.kv_indices.cols();
      const std::uint64_t r = decode.payload.kv_indices.rows();
      const PipelineInfo* p = best_pipeline(pipelines, [&](const PipelineInfo& cand) {
        const auto& b = cand.bucket;
        return !cand.is_prefill && b.attention_size >= c + t && b.kv_cache_size >= c &&
               b.attention_size - b.kv_cache_size >= t && b.batch_size >= r;
      });
      if (p == nullptr) base::panic("No available bucket for this request");
      const std::optional<std::uint64_t> max_tokens =
          by_max_tokens ? max_tokens_of(decode.sample_metadata) : std::nullopt;
      const auto key = std::pair{p->id, max_tokens};
      auto at = open_at.find(key);
      if (at == open_at.end()) {
        at = open_at.emplace(key, open.size()).first;
        open.push_back({p, {}, {}, max_tokens});
      }
      OpenBatch& batch = open[at->second];
      if (!batch.requests.empty() && batch.rows + r > p->bucket.batch_size) {
        out.batches.push_back(batch.take());
      }
      if (batch.requests.empty()) {
        batch.requests.reserve(p->bucket.batch_size);
        batch.stamps.reserve(p->bucket.batch_size);
      }
      batch.requests.push_back(std::move(decode));
      batch.stamps.push_back(item.stamp);
      batch.rows += r;
    }
  }
  std::vector<const PipelineInfo*> sorted;
  for (const PipelineInfo& p : pipelines) sorted.push_back(&p);
  std::ranges::stable_sort(sorted, [](const auto* a, const auto* b) { return a->bucket < b->bucket; });
  for (OpenBatch& batch : open) {
    if (batch.requests.empty()) continue;
    const std::uint64_t rows = batch.rows;
    const llm_common::Bucket& own = batch.pipeline->bucket;
    if (rows == own.batch_size) {
      out.batches.push_back(batch.take());
      continue;
    }
    const auto refit = std::ranges::find_if(sorted, [&](const PipelineInfo* p) {
      const auto& b = p->bucket;
      return !p->is_prefill && b.batch_size >= rows && b.attention_size >= own.attention_size &&
             b.attention_size - b.kv_cache_size >= own.attention_size - own.kv_cache_size;
    });
    if (refit == sorted.end()) base::panic("No available bucket for this request");
    batch.pipeline = *refit;
    out.partial.push_back(batch.take());
  }
  if (flush_all_requests) {
    for (MergedBatch& b : out.partial) out.batches.push_back(std::move(b));
    out.partial.clear();
  }
  return out;
}

std::pair<std::vector<MergedBatch>, std::vector<MergedBatch>> truncate(std::vector<MergedBatch> batches,
                                                                       std::uint64_t count,
                                                                       std::uint64_t max_prefill_batch_count) {
  if (count == 0) base::panic_assertion_failed("count > 0");
  std::vector<MergedBatch> kept;
  std::vector<MergedBatch> rest;
  std::uint64_t prefills = 0;
  for (MergedBatch& batch : batches) {
    if (kept.size() >= count) {
      rest.push_back(std::move(batch));
    } else if (!batch.is_prefill()) {
      kept.push_back(std::move(batch));
    } else {
      (prefills < max_prefill_batch_count ? kept : rest).push_back(std::move(batch));
      ++prefills;
    }
  }
  return {std::move(kept), std::move(rest)};
}

}  // namespace generator
