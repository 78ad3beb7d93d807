// The three batching steps of the decoder-only policies: order a chip's pending requests,
// merge them into batches on the cheapest fitting pipelines, and cut the batches to a
// device's free places and the admission budget. They pass positions in the pool's pending
// lists, never the requests themselves.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "generator/scheduler/request_pool.h"

namespace generator {

// A pending request of the pool: its list and its position there.
struct ScheduledItem {
  PendingKind kind = PendingKind::Decode;
  std::size_t entry = 0;
};

// The order of every pending request of the pool, which keeps them: the continuations, then
// the decodes (by arrival time unless offline, stably) and the prefills, decodes first when
// `decode_execute_cond`, else prefills first.
std::vector<ScheduledItem> select_and_order(const RequestPool& pool, bool decode_execute_cond, bool is_offline);

struct MergeResult {
  std::vector<MergedBatch> batches;
  // Decode batches that do not fill their bucket, held back, each refitted to the first decode
  // pipeline in Bucket order whose rows, attention, attention - kv and cache hold it.
  std::vector<MergedBatch> partial;
};

// One batch per prefill, on the cheapest pipeline ((att - kv) x att, then the smaller att,
// then the larger batch); decode requests grouped per pipeline up to the bucket's batch size.
// The beam layout gives `beam_max_tokens`, the max_tokens each pipeline was built for (in
// pipeline order): its decode batches are grouped per max_tokens too, each on a pipeline of
// its own max_tokens. With `flush_all_requests` the partial batches are dispatched too. A
// request no pipeline fits stops ("No available bucket for this request").
MergeResult merge(std::span<const ScheduledItem> items, const RequestPool& pool,
                  std::span<const PipelineInfo> pipelines, bool flush_all_requests,
                  std::span<const std::optional<std::uint64_t>> beam_max_tokens = {});

// The first `count` batches (at most `max_prefill_batch_count` of them prefills) and the
// rest, each in input order; count 0 stops ("assertion failed: count > 0").
std::pair<std::vector<MergedBatch>, std::vector<MergedBatch>> truncate(std::vector<MergedBatch> batches,
                                                                       std::uint64_t count,
                                                                       std::uint64_t max_prefill_batch_count);

}  // namespace generator
