// The store of one chip's requests in a decoder-only policy: the prefill and decode requests
// that arrived and are not dispatched yet, each with its arrival stamp (a scheduling step names
// them by their positions here and leaves them in place until it ends: a prefill is moved once,
// from its message into the pool, and a decode is not moved at all, the pool holding the step's
// messages while it points into them), the samples in flight with the blocks the admitted ones
// reserve, the chunked prompts, and the samples whose latest output went back to their
// generation task. Owned by the policy on the scheduler loop's task; nothing here locks.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "generator/pipeline/pipeline_info.h"
#include "generator/scheduler/action.h"
#include "generator/scheduler/request.h"
#include "generator/scheduler/sample_id_set.h"

namespace generator {

class HfConfig;

template <class T>
struct PoolEntry {
  std::uint64_t stamp = 0;
  T item;
};

struct InflightSample {
  SampleMetadata metadata;
  std::uint64_t prompt_len = 0;
  // Set when the sample's prefill is dispatched: its reservation counts from then on.
  bool admitted = false;
  std::uint64_t reservation = 0;
};

// The blocks an admitted sample may still need: max_tokens x (1 - spare_blocks_ratio) x
// best_of (max_position_embeddings without sampling parameters) plus its prompt, in
// saturating arithmetic, so that a huge max_tokens holds the whole cache rather than wrapping
// to a small reservation. A configuration without max_position_embeddings stops ("...
// must exist"), whatever the sample.
std::uint64_t sample_reservation(const InflightSample& sample, float spare_blocks_ratio, const HfConfig& hf_config);

// A prompt sent a chunk at a time.
struct ChunkedSample {
  std::optional<base::async::OneshotSender<ForwardReply>> output_placeholder;
  SampleMetadata metadata;
  I32Matrix remaining_input_ids;
  // The blocks of every prompt token processed so far, one row per prompt row.
  I32Matrix kv_indices;
};

// The pending list a request waits in.
enum class PendingKind : std::uint8_t { Continuation, Prefill, Decode };

// A batch that merge formed: one prefill request, decode requests whose rows fit the bucket,
// or one continuation, named by their positions in the pool's pending list of `kind` (the
// requests stay in the pool until it keeps the batches that are not dispatched); with the
// pipeline the batch runs on.
struct MergedBatch {
  PendingKind kind = PendingKind::Decode;
  std::vector<std::size_t> entries;
  PipelineId pipeline_id = 0;
  llm_common::Bucket bucket;
  // The requests' common max_tokens, which the beam decode layout needs to be one per batch.
  std::optional<std::uint64_t> max_tokens;

  bool is_prefill() const { return kind == PendingKind::Prefill; }
  std::size_t request_count() const { return entries.size(); }
};

class RequestPool {
 public:
  // Takes the drained messages in order: a prefill puts its sample in flight (replacing an
  // entry of the same id) and queues; a decode queues and takes its sample out of
  // sent_to_frontend (ERROR "sample {} was not sent to frontend" when it was not there); a
  // complete ends the sample (ERROR "sample {} was not in inflight samples", DEBUG "sample {}
  // is completed without single prefill request"); an encoder request is dropped with an
  // ERROR. Prefill and decode requests take the next stamp.
  void add_requests(std::vector<RequestMessage> messages);
  // The messages at the increasing positions `at` of a step's drained messages, taken in that
  // order as above; the decode requests stay where they are, the pool holding `messages` while
  // any of them is pending.
  void add_requests(const std::shared_ptr<std::vector<RequestMessage>>& messages, std::span<const std::size_t> at);
  // One message, taken as above; a decode request is moved into the pool's own store.
  void add_request(RequestMessage&& message);
  // A decode request the pool keeps in its own store (a chunk of a prompt), with the next stamp.
  void add_decode(DecodeRequest&& request);
  // Ends a scheduling step: the requests of `held` (merged but not dispatched) stay pending,
  // in the batches' order, and every other pending request (dispatched, its reply slot taken)
  // goes.
  void keep_pending(std::span<const MergedBatch> held);
  std::uint64_t next_stamp() { return ++next_arrival_stamp_; }
  // The sample's prefill is dispatched: it reserves sample_reservation's blocks until it ends
  // or a prefill of the same id replaces it. A sample not in flight stops.
  void admit(SampleId id, float spare_blocks_ratio, const HfConfig& hf_config);
  // The reservations of the admitted samples, summed and saturated, kept as samples come and
  // go rather than summed anew each step.
  std::uint64_t reserved_blocks() const noexcept;
  const boost::unordered_flat_map<SampleId, InflightSample>& inflight_samples() const noexcept {
    return inflight_samples_;
  }
  // Room for `samples` samples in flight and sent to their tasks. The table of samples in
  // flight is kept at a quarter of its load limit, where samples that come and go do not soon
  // make the open-addressing table rebuild itself.
  void reserve(std::uint64_t samples);

  std::vector<PoolEntry<PrefillRequest>> pending_prefills;
  // Each decode request lives in a step's messages or in the pool's own store.
  std::vector<PoolEntry<DecodeRequest*>> pending_decodes;
  std::vector<PoolEntry<Continuation>> pending_continuations;
  boost::unordered_flat_map<SampleId, ChunkedSample> chunked_samples;
  SampleIdSet sent_to_frontend;

 private:
  // A sample's reservation leaves the total.
  void release(const InflightSample& sample);
  // The message taken into the pool; a decode request stays in it when `in_place`.
  void take(RequestMessage& message, bool in_place);
  // A decode request, wherever it lives, pending with the next stamp and out of
  // sent_to_frontend.
  void queue_decode(DecodeRequest* decode);
  // The pending decodes moved into a store of their own, every other holding dropped.
  void own_pending_decodes();
  // Drops holdings that no pending decode may still point into once they outnumber the pending
  // decodes (a policy that takes dispatched decodes off the list itself never ends a step here).
  void bound_decode_store();

  // The step messages that pending decodes point into, and the decode requests moved here.
  std::vector<std::shared_ptr<std::vector<RequestMessage>>> held_messages_;
  std::vector<std::unique_ptr<DecodeRequest>> owned_decodes_;

  boost::unordered_flat_map<SampleId, InflightSample> inflight_samples_;
  // Exact: a sum of 64-bit reservations does not wrap here.
  unsigned __int128 reserved_ = 0;
  std::uint64_t next_arrival_stamp_ = 0;
};

// The smallest bucket of the phase (in Bucket order) with room for the batch, the attention
// size and the new tokens.
std::optional<std::pair<PipelineId, llm_common::Bucket>> find_fitting_pipeline(std::span<const PipelineInfo> pipelines,
                                                                               bool is_prefill,
                                                                               std::uint64_t batch_size,
                                                                               std::uint64_t attention_size,
                                                                               std::uint64_t new_tokens);

// Per-device free places as dispatch turns: the devices with the most room first, levelled
// down in turns; every device gets exactly its count in total. A5 B3 C1 ->
// (A,3), (B,2), (A,2), (B,1), (C,1). An empty list stops (index out of bounds).
std::vector<std::pair<sprinter::Device, std::uint64_t>> spread_queue_slots(
    std::vector<std::pair<sprinter::Device, std::uint64_t>> slots);

}  // namespace generator
