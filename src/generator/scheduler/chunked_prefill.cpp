/*
 * Makes two passes over the request pool. The first cuts each over-long pending prefill down to
 * its first chunk and parks the rest under the sample id; the second turns parked samples whose
 * output sender is back into decode requests for their next chunk. A sample parked by the first
 * pass has no sender yet, so the second pass skips it in the same call.
 */
#include "generator/scheduler/chunked_prefill.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/scheduler/policy_common.h"

namespace generator {

void chunk_prefill(RequestPool& pool, std::span<const PipelineInfo> pipelines, std::uint64_t chunk_size) {
  std::vector<llm_common::Bucket> buckets;
  for (const PipelineInfo& p : pipelines) {
    if (p.bucket.kv_cache_size != 0) buckets.push_back(p.bucket);
  }
  // The search below takes the first match, so this order is what makes it the smallest bucket.
  std::ranges::stable_sort(buckets);

  for (PoolEntry<PrefillRequest>& entry : pool.pending_prefills) {
    I32Matrix& ids = entry.item.payload.input_ids;
    const std::uint64_t len = ids.cols();
    if (len <= chunk_size) continue;
    VL_DEBUG(kPolicyCommonTarget,
             "Chunking is required. Request_id: {}, input_ids_len: {}, max_prefill_attention_size: {}", entry.stamp,
             len, chunk_size);
    const SampleId id = entry.item.sample_metadata.id;
    if (pool.chunked_samples.contains(id))
      base::panic(fmt::format("Duplicated chunked sample id: {}", sample_id_text(id)));
    // The tail is cut before ids is overwritten: with chunk_size 512 and 1200 tokens, rest gets
    // columns 512 to 1199 and the request keeps 0 to 511.
    I32Matrix rest = ids.block(0, ids.rows(), chunk_size, len);
    const std::uint64_t rows = ids.rows();
    ids = ids.block(0, rows, 0, chunk_size);
    pool.chunked_samples.emplace(
        id, ChunkedSample{std::nullopt, entry.item.sample_metadata, std::move(rest), I32Matrix(rows, 0)});
  }

  std::vector<DecodeRequest> continuations;
  for (auto& [id, sample] : pool.chunked_samples) {
    if (!sample.output_placeholder) continue;
    const std::uint64_t cached = sample.kv_indices.cols();
    const std::uint64_t remaining = sample.remaining_input_ids.cols();
    VL_DEBUG(kPolicyCommonTarget, "buckets: {:?}", base::dbg(buckets));
    const auto fit = std::ranges::find_if(buckets, [&](const llm_common::Bucket& b) {
      // A bucket with room for one new token is passed over, as it would cut the prompt into
      // chunks of one token.
      return b.kv_cache_size >= cached && b.attention_size - b.kv_cache_size >= 2;
    });
    const std::optional<std::uint64_t> inferred =
        fit == buckets.end() ? std::nullopt : std::optional(fit->attention_size - fit->kv_cache_size);
    VL_DEBUG(kPolicyCommonTarget,
             "inferred chunk size: {:?}, explicit chunk size: {}, existing kv cache size: {}, remaining input len: {}",
             base::dbg(inferred), chunk_size, cached, remaining);
    if (!inferred) base::panic("no available bucket");
    const std::uint64_t size = *inferred;
    I32Matrix chunk;
    const std::uint64_t rows = sample.remaining_input_ids.rows();
    // With 688 tokens left and a size of 512, this sends 512 and keeps 176. When size equals what
    // is left the other branch runs, so no empty chunk follows.
    if (size < remaining) {
      chunk = sample.remaining_input_ids.block(0, rows, 0, size);
      sample.remaining_input_ids = sample.remaining_input_ids.block(0, rows, size, remaining);
    } else {
      chunk = std::move(sample.remaining_input_ids);
      sample.remaining_input_ids = I32Matrix();
    }
    base::async::OneshotSender<ForwardReply> output = std::move(*sample.output_placeholder);
    // Moving the sender out leaves the optional engaged; without the reset the next call would
    // queue another chunk with a spent sender.
    sample.output_placeholder.reset();
    continuations.push_back(DecodeRequest{std::move(output), sample.metadata, RequestMetadata{},
                                          Decode{std::move(chunk), sample.kv_indices, 0}});
  }
  // Queued after the walk, so that add_decode does not run while chunked_samples is being
  // iterated.
  for (DecodeRequest& request : continuations) pool.add_decode(std::move(request));
}

}  // namespace generator
