#include "generator/scheduler/batching.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "base/panic.h"
#include "generator/scheduler/policy_spans.h"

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
  std::optional<std::uint64_t> max_tokens;
  std::vector<std::size_t> entries;
  // The kv_indices rows of the requests.
  std::uint64_t rows = 0;
  // The most cached tokens of a request.
  std::uint64_t cached = 0;

  MergedBatch take() {
    MergedBatch batch{PendingKind::Decode, std::move(entries), pipeline->id, pipeline->bucket, max_tokens};
    entries.clear();
    rows = 0;
    cached = 0;
    return batch;
  }
};

// What a decode request's pipeline depends on: its rows, cached tokens and new tokens per row,
// and under the beam layout its max_tokens and shared prompt.
struct DecodeShape {
  std::uint64_t rows = 0;
  std::uint64_t cached = 0;
  std::uint64_t tokens = 0;
  std::optional<std::uint64_t> max_tokens;
  std::uint64_t shared = 0;
  friend bool operator==(const DecodeShape&, const DecodeShape&) = default;
};

// The max_tokens of the pipelines of the beam layout, none elsewhere.
struct BeamTokens {
  std::span<const PipelineInfo> pipelines;
  std::span<const std::optional<std::uint64_t>> of_pipeline;

  const std::optional<std::uint64_t>& of(const PipelineInfo& p) const {
    return of_pipeline[static_cast<std::size_t>(&p - pipelines.data())];
  }
  // Built for `max_tokens` m (at most the attention a, as read from its tensors).
  bool takes(const PipelineInfo& p, const std::optional<std::uint64_t>& max_tokens) const {
    return of_pipeline.empty() || (max_tokens && of(p) == max_tokens);
  }
  // Of the request's max_tokens m, with the shared prompt in its a - m prompt places and the
  // request's own tokens in its m - 1 decode places.
  bool holds(const PipelineInfo& p, const DecodeShape& shape) const {
    if (of_pipeline.empty()) return true;
    if (!takes(p, shape.max_tokens)) return false;
    const std::uint64_t m = *shape.max_tokens;
    return shape.shared <= p.bucket.attention_size - m && shape.shared <= shape.cached &&
           shape.cached - shape.shared <= m - 1;
  }
};

// The cheapest decode pipeline for a request of that shape.
const PipelineInfo* decode_pipeline_for(const BeamTokens& beam, const DecodeShape& shape) {
  return best_pipeline(beam.pipelines, [&](const PipelineInfo& cand) {
    const auto& b = cand.bucket;
    return !cand.is_prefill && b.attention_size >= shape.cached + shape.tokens && b.kv_cache_size >= shape.cached &&
           b.attention_size - b.kv_cache_size >= shape.tokens && b.batch_size >= shape.rows && beam.holds(cand, shape);
  });
}

// The span of a step whose two own fields, between `name` and the common ones, cost nothing to
// make.
template <class A, class B>
base::log::Span step_span_of(std::string_view step, std::string_view name, std::string_view first_name, const A& first,
                             std::string_view second_name, const B& second) {
  base::log::Span span = step_span(step);
  if (span.is_enabled()) {
    span.field("name", base::log::StaticText{name})
        .field(first_name, first)
        .field(second_name, second)
        .field("cat", kPolicySpanCat)
        .field("tid", kPolicySpanTid);
  }
  return span;
}

}  // namespace

std::vector<ScheduledItem> select_and_order(const RequestPool& pool, bool decode_execute_cond, bool is_offline) {
  const base::log::Span span = step_span_of("select_and_order", "select_and_order:fifo:gptj", "decode_execute_cond",
                                            decode_execute_cond, "is_offline", is_offline);
  const base::log::SpanGuard entered = span.enter();
  std::vector<ScheduledItem> items;
  items.reserve(pool.pending_continuations.size() + pool.pending_decodes.size() + pool.pending_prefills.size());
  for (std::size_t i = 0; i < pool.pending_continuations.size(); ++i) items.push_back({PendingKind::Continuation, i});
  const auto add_prefills = [&] {
    for (std::size_t i = 0; i < pool.pending_prefills.size(); ++i) items.push_back({PendingKind::Prefill, i});
  };
  if (!decode_execute_cond) add_prefills();
  const std::size_t first_decode = items.size();
  for (std::size_t i = 0; i < pool.pending_decodes.size(); ++i) items.push_back({PendingKind::Decode, i});
  if (!is_offline) {
    const auto arrival = [&](const ScheduledItem& item) -> const WallTime& {
      return pool.pending_decodes[item.entry].item->sample_metadata.arrived_at;
    };
    const auto by_arrival = [&](const ScheduledItem& a, const ScheduledItem& b) { return arrival(a) < arrival(b); };
    const auto decodes = std::ranges::subrange(items.begin() + static_cast<std::ptrdiff_t>(first_decode), items.end());
    // Decodes mostly arrive in order: checking is cheaper than sorting.
    if (!std::ranges::is_sorted(decodes, by_arrival)) std::ranges::stable_sort(decodes, by_arrival);
  }
  if (decode_execute_cond) add_prefills();
  return items;
}

MergeResult merge(std::span<const ScheduledItem> items, const RequestPool& pool,
                  std::span<const PipelineInfo> pipelines, bool flush_all_requests,
                  std::span<const std::optional<std::uint64_t>> beam_max_tokens) {
  base::log::Span span = step_span("merge");
  if (span.is_enabled()) {
    span.field("name", base::log::StaticText{"merge:fifo:gptj"})
        .field("pipelines", pipelines_text(pipelines))
        .field("flush_all_requests", flush_all_requests)
        .field("cat", kPolicySpanCat)
        .field("tid", kPolicySpanTid);
  }
  const base::log::SpanGuard entered = span.enter();
  if (!beam_max_tokens.empty() && beam_max_tokens.size() != pipelines.size()) {
    base::panic_assert_eq_failed(std::to_string(beam_max_tokens.size()), std::to_string(pipelines.size()));
  }
  const BeamTokens beam{pipelines, beam_max_tokens};
  const bool by_max_tokens = !beam_max_tokens.empty();
  MergeResult out;
  // Open decode batches in creation order, found by (pipeline, max_tokens); the last one used
  // and the last request's shape are looked at first, since a step's decodes mostly share both.
  std::vector<OpenBatch> open;
  std::map<std::pair<PipelineId, std::optional<std::uint64_t>>, std::size_t> open_at;
  std::size_t last_open = 0;
  std::optional<DecodeShape> last_shape;
  const PipelineInfo* last_pipeline = nullptr;
  for (const ScheduledItem& item : items) {
    if (item.kind == PendingKind::Prefill) {
      const PrefillRequest& prefill = pool.pending_prefills.at(item.entry).item;
      const std::uint64_t len = prefill.payload.input_ids.cols();
      const PipelineInfo* p = best_pipeline(pipelines, [&](const PipelineInfo& c) {
        const auto& b = c.bucket;
        return c.is_prefill && b.attention_size >= len && b.attention_size - b.kv_cache_size >= len &&
               b.batch_size != 0;
      });
      if (p == nullptr) base::panic("No available bucket for this request");
      out.batches.push_back({PendingKind::Prefill, {item.entry}, p->id, p->bucket, std::nullopt});
    } else if (item.kind == PendingKind::Continuation) {
      const Continuation& continuation = pool.pending_continuations.at(item.entry).item;
      const auto found = std::ranges::find(pipelines, continuation.pipeline_id, &PipelineInfo::id);
      if (found == pipelines.end()) base::panic_no_entry_for_key();
      out.batches.push_back({PendingKind::Continuation, {item.entry}, found->id, found->bucket, std::nullopt});
    } else {
      const DecodeRequest& decode = *pool.pending_decodes.at(item.entry).item;
      const std::optional<std::uint64_t> max_tokens =
          by_max_tokens ? max_tokens_of(decode.sample_metadata) : std::nullopt;
      const DecodeShape shape{decode.payload.kv_indices.rows(), decode.payload.kv_indices.cols(),
                              decode.payload.next_tokens.cols(), max_tokens,
                              by_max_tokens ? decode.payload.shared_prompt_length : 0};
      if (shape != last_shape) {
        last_pipeline = decode_pipeline_for(beam, shape);
        if (last_pipeline == nullptr) base::panic("No available bucket for this request");
        last_shape = shape;
      }
      const PipelineInfo* p = last_pipeline;
      if (open.empty() || open[last_open].pipeline->id != p->id || open[last_open].max_tokens != max_tokens) {
        const auto key = std::pair{p->id, max_tokens};
        auto at = open_at.find(key);
        if (at == open_at.end()) {
          at = open_at.emplace(key, open.size()).first;
          open.push_back({p, max_tokens, {}});
        }
        last_open = at->second;
      }
      OpenBatch& batch = open[last_open];
      if (!batch.entries.empty() && batch.rows + shape.rows > p->bucket.batch_size) {
        out.batches.push_back(batch.take());
      }
      if (batch.entries.empty()) batch.entries.reserve(p->bucket.batch_size);
      batch.entries.push_back(item.entry);
      batch.rows += shape.rows;
      batch.cached = std::max(batch.cached, shape.cached);
    }
  }
  // The pipelines in Bucket order, sorted once the first partial batch needs them.
  std::vector<const PipelineInfo*> sorted;
  for (OpenBatch& batch : open) {
    if (batch.entries.empty()) continue;
    const std::uint64_t rows = batch.rows;
    const llm_common::Bucket& own = batch.pipeline->bucket;
    if (rows == own.batch_size) {
      out.batches.push_back(batch.take());
      continue;
    }
    if (sorted.empty()) {
      for (const PipelineInfo& p : pipelines) sorted.push_back(&p);
      std::ranges::stable_sort(sorted, [](const auto* a, const auto* b) { return a->bucket < b->bucket; });
    }
    // Of the batch's max_tokens and an attention no smaller: its prompt and decode places hold
    // what the batch's own pipeline held. Its cache holds the requests' cached tokens too: a
    // larger attention may come with a smaller cache, whose past indices the requests' blocks
    // would overrun.
    const auto refit = std::ranges::find_if(sorted, [&](const PipelineInfo* p) {
      const auto& b = p->bucket;
      return !p->is_prefill && b.batch_size >= rows && b.attention_size >= own.attention_size &&
             b.attention_size - b.kv_cache_size >= own.attention_size - own.kv_cache_size &&
             b.kv_cache_size >= batch.cached && beam.takes(*p, batch.max_tokens);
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
  const base::log::Span span = step_span_of("truncate", "truncate:fifo:gptj", "count", count, "max_prefill_batch_count",
                                            max_prefill_batch_count);
  const base::log::SpanGuard entered = span.enter();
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
