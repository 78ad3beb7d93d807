// The forward output of a decoder-only batch, cut into per-sample pieces: each sample's rows
// of the logits (views of the batch's buffer) and the KV-cache blocks of its new positions go
// back to its generation task, or into its chunked-prefill state while prompt is left.
#pragma once

#include "generator/scheduler/request_pool.h"

namespace generator {

// Stops on records that do not fit one another (a prefill of other than one sample, reply and
// row counts of different lengths).
void handle_forward_output(ForwardOutputMeta meta, const LogitsTensor& logits, RequestPool& pool);

// Sends the reply, or folds a chunk's output into the sample's chunked state. A task that is
// gone is an ERROR event, not a failure.
void deliver_output(base::async::OneshotSender<ForwardReply>&& output, ForwardReply reply, RequestPool& pool,
                    SampleId id, std::uint64_t valid_kv_cache_length);

}  // namespace generator
