// The request operations through which a sample's decoding strategy talks to the scheduler
// loop: a prefill over the prompt, a decode over the tokens just decided, and the completion
// that finishes the output sink and gives the sample's KV-cache blocks back. `is_draft` sends a
// request to the draft model of a speculative-decoding engine.
//
// A send to a closed request channel, or a reply slot dropped unanswered, is EngineTerminated.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "generator/generator_error.h"
#include "generator/scheduler/request.h"
#include "generator/streaming/output_sink.h"
#include "generator/tensor/array_view.h"

namespace generator {

// A sample's metadata, copied into every request, and its sender of the request channel.
struct SampleExchange {
  SampleMetadata metadata;
  RequestSender requests;
};

using ReplyResult = base::Result<ForwardReply, GeneratorError>;

// An encoder forward: the sample's rows of the model's output.
base::async::Task<base::Result<BertReply, GeneratorError>> bert_forward(const SampleExchange& exchange,
                                                                       BertForward sample);
base::async::Task<ReplyResult> prefill(const SampleExchange& exchange, I32Matrix input_ids, bool is_draft = false);
base::async::Task<ReplyResult> decode(const SampleExchange& exchange, std::vector<std::int32_t> unused_kv_indices,
                                      I32Matrix next_tokens, I32Matrix kv_indices, std::uint64_t shared_prompt_length,
                                      bool is_draft = false);

// A decode handed to the request channel without a coroutine of its own, for a strategy that
// awaits `reply` in its own frame: each coroutine of a turn is a frame, and the thread keeps
// only two of them for reuse. `unsent` holds the message the channel had no room for; then
// `answer` sends it by waiting and awaits the reply. A closed channel drops the message, so
// that the reply slot answers with the sender gone.
template <class Reply>
struct AskedRequest {
  base::async::OneshotReceiver<Reply> reply;
  std::unique_ptr<RequestMessage> unsent;
};
using AskedDecode = AskedRequest<ForwardReply>;
AskedDecode ask_decode(const SampleExchange& exchange, std::vector<std::int32_t> unused_kv_indices,
                       I32Matrix next_tokens, I32Matrix kv_indices, std::uint64_t shared_prompt_length,
                       bool is_draft = false);
// The reply of a decode asked by `ask_decode`, sent or not.
base::async::Task<ReplyResult> answer(const SampleExchange& exchange, AskedDecode asked);
// A received reply slot's outcome: a dropped slot is EngineTerminated.
ReplyResult reply_outcome(base::Result<ForwardReply, base::async::RecvError> received);

// Finishes the sink with `reason` (whether or not the sends succeed), then sends Complete
// with `kv_indices` and, when given, a draft Complete with `draft_kv_indices`; a failed first
// send skips the second.
base::async::Task<base::Result<void, GeneratorError>> complete(
    const SampleExchange& exchange, std::unique_ptr<OutputSink> sink, FinishReason reason,
    std::vector<std::int32_t> kv_indices, std::optional<std::vector<std::int32_t>> draft_kv_indices = std::nullopt);
// The exit of a run that an error ends after its prefill: the blocks go back (so the sample
// leaves the scheduler) and the sink is dropped unfinished; `error` is the run's result.
base::async::Task<base::Result<void, GeneratorError>> release_after_error(
    const SampleExchange& exchange, std::unique_ptr<OutputSink> sink, GeneratorError error,
    std::vector<std::int32_t> kv_indices, std::optional<std::vector<std::int32_t>> draft_kv_indices = std::nullopt);

// Row `row` of the reply's last position: [vocabulary] f32, edited in place by the strategy.
ArrayView<float, 1> last_position_row(const ForwardReply& reply, std::uint64_t row);
// The same row for a strategy that only reads it: the logits' buffer counts no write.
ArrayView<const float, 1> last_position_values(const ForwardReply& reply, std::uint64_t row);

}  // namespace generator
