// What a decoder-only policy dispatches: one batch on one device, its inputs written into a
// pooled buffer set, and the record that comes back with the forward result to say whose
// logits rows are whose.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "generator/backend/buffer_pool.h"
#include "generator/scheduler/request.h"
#include "sprinter/program/plans.h"

namespace generator {

// The share of the past-KV index slots that hold real entries: the decode ratio alone
// (`Greedy`), or the shared prompt's and the decode ratio (`Beam`).
struct SparseSelectRatio {
  std::optional<float> prompt;
  float decode = 0.0F;
  friend bool operator==(const SparseSelectRatio&, const SparseSelectRatio&) = default;
};

// Where an encoder action's answer goes: one packed request's reply slot and its rows of the
// output (for the balancing policy rows of the one batch row; for the offline policy the batch
// row `first` cut to `count` rows).
struct EncoderRoute {
  base::async::OneshotSender<BertReply> output;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

struct EncoderRouting {
  std::vector<EncoderRoute> routes;
  // The policy's device slot the action runs on.
  std::size_t slot = 0;
};

struct ForwardOutputMeta {
  std::vector<base::async::OneshotSender<ForwardReply>> replies;
  std::vector<SampleId> sample_ids;
  // Per sample: its logits rows, the positions it gets logits for, and the positions of this
  // pass whose KV slots are valid.
  std::vector<std::uint64_t> row_counts;
  std::vector<std::uint64_t> logits_seq_length;
  std::vector<std::uint64_t> valid_kv_cache_length;
  // [batch rows, positions]: the KV-cache blocks this pass writes.
  I32Matrix kv_indices;
  // Per sample of a decode batch: its request's kv_indices, whose memory the sample's reply
  // takes for its blocks, so that the step neither frees the request's array nor allocates the
  // reply's; the sample's task frees it with the reply.
  std::vector<I32Matrix> reply_storage;
  std::optional<SparseSelectRatio> sparse_select_ratio;
  sprinter::Device device;
  bool is_prefill = false;
  // Batch group of the offline policy that the batch fills.
  std::optional<std::uint64_t> batch_group;
  // Set for an encoder action, which gives the forward pass no tracing record.
  std::optional<EncoderRouting> encoder;
};

// The tracing record a forward pass gets for the action.
sprinter::ForwardTracingMeta tracing_meta(const ForwardOutputMeta& meta);

struct DecoderAction {
  PipelineId pipeline_id = 0;
  sprinter::Device device;
  // The buffer set with the batch's inputs written.
  AcquiredBuffers buffers;
  ForwardOutputMeta meta;
};

// A forward result without logits: another segment of the named pipeline still has to run.
struct Continuation {
  PipelineId pipeline_id = 0;
  ForwardOutputMeta meta;
};

// The chip a device belongs to: an NPU's chip, the host's index.
std::uint64_t chip_of(const sprinter::Device& device);

}  // namespace generator
