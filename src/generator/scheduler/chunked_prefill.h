// Chunked prefill: a prompt longer than the configured chunk size goes to the model a chunk at
// a time. Its prefill request carries the first chunk; each later chunk is a decode request
// over the KV cache built so far, made once the previous chunk's output is back and sized by
// the smallest bucket with room for that cache. The generation task sees one reply, the last
// chunk's logits with the blocks of the whole prompt.
#pragma once

#include <cstdint>
#include <span>

#include "generator/scheduler/request_pool.h"

namespace generator {

// Splits the pending prefills longer than `chunk_size` and queues the next chunk of every
// chunked sample whose previous output is back. Stops with "Duplicated chunked sample id: {}"
// and "no available bucket".
void chunk_prefill(RequestPool& pool, std::span<const PipelineInfo> pipelines, std::uint64_t chunk_size);

}  // namespace generator
