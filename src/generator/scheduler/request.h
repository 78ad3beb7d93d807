// The messages of the engine's request channel: what a generation task asks of the scheduler
// (a prefill over its prompt, a decode over the tokens it just chose, an encoder forward) with
// the one-shot slot the answer comes back through, and the notice that a sample is finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/async/channel.h"
#include "base/async/oneshot.h"
#include "generator/model_interface/input_sets.h"
#include "generator/sampling_params.h"
#include "generator/scheduler/i32_matrix.h"

namespace generator {

// Unique per sample for the life of an engine; the first sample of an engine is 1.
using SampleId = std::uint64_t;
// "SampleId(7)".
std::string sample_id_text(SampleId id);

// Wall-clock time since the Unix epoch.
struct WallTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const WallTime&, const WallTime&) = default;
  static WallTime now();
};

struct SampleMetadata {
  SampleId id = 0;
  WallTime arrived_at;
  std::optional<SamplingParams> sampling_params;
};

struct RequestMetadata {
  // KV-cache blocks the sample gives back, as one row (or none): a decode's few blocks stay in
  // the request, so the scheduler frees no array of them.
  I32Matrix unused_kv_indices;
  bool is_draft = false;
};

// The prompt, one row per sequence.
struct Prefill {
  I32Matrix input_ids;
};

struct Decode {
  // [rows, new tokens].
  I32Matrix next_tokens;
  // [rows, cached tokens]: the block of every token already in the cache, in token order.
  I32Matrix kv_indices;
  // Leading kv_indices columns that hold the prompt all rows share.
  std::uint64_t shared_prompt_length = 0;
};

struct BertForward {
  std::vector<std::int32_t> input_ids;
  std::vector<std::int32_t> token_type_ids;
};

// What a prefill or decode request is answered with: the sample's rows of the pass's logits
// (a view that keeps the pooled output buffer out of its pool until dropped) and the KV-cache
// blocks of the sample's tokens.
struct ForwardReply {
  LogitsTensor logits;
  I32Matrix kv_indices;
};

using BertReply = ShapedTensor<float, 2>;

template <class Payload>
struct ReplyOf {
  using type = ForwardReply;
};
template <>
struct ReplyOf<BertForward> {
  using type = BertReply;
};

template <class Payload>
struct Request {
  using Reply = typename ReplyOf<Payload>::type;
  base::async::OneshotSender<Reply> output;
  SampleMetadata sample_metadata;
  RequestMetadata request_metadata;
  Payload payload;
};

using PrefillRequest = Request<Prefill>;
using DecodeRequest = Request<Decode>;
using BertRequest = Request<BertForward>;

struct Complete {
  SampleMetadata sample_metadata;
  RequestMetadata request_metadata;
};

class RequestMessage : public std::variant<PrefillRequest, DecodeRequest, BertRequest, Complete> {
 public:
  using variant::variant;
  RequestMessage(RequestMessage&& other) noexcept;
  RequestMessage& operator=(RequestMessage&& other) noexcept;
  ~RequestMessage();

  const SampleMetadata& sample_metadata() const;
  const RequestMetadata& request_metadata() const;
  // "Prefill", "Decode", "BertUnsplitForward", "Complete".
  const char* kind_name() const;
  // The variant's name and, in parentheses, its content: each record as its name and its fields
  // in braces, arrays as their elements followed by shape, strides, layout and dimensionality,
  // "Prefill(Request { output: Sender { .. }, sample_metadata: SampleMetadata { id:
  // SampleId(1), .. }, .. })".
  std::string debug_text() const;
};

using RequestSender = base::async::Sender<RequestMessage>;
using RequestReceiver = base::async::Receiver<RequestMessage>;

// A request and its reply slot, made together; `reply` is where the scheduler's answer comes.
template <class Payload>
struct PendingRequest {
  Request<Payload> request;
  base::async::OneshotReceiver<typename ReplyOf<Payload>::type> reply;
};

template <class Payload>
PendingRequest<Payload> make_request(SampleMetadata sample, RequestMetadata metadata, Payload payload) {
  auto [output, reply] = base::async::oneshot<typename ReplyOf<Payload>::type>();
  return {Request<Payload>{std::move(output), std::move(sample), std::move(metadata), std::move(payload)},
          std::move(reply)};
}

}  // namespace generator
