#include "generator/frontend/sample_exchange.h"

#include <fmt/format.h>

#include <memory>

#include "base/panic.h"

namespace generator {

namespace {

// Blocks a sample gives back, as the request's one row.
I32Matrix block_row(const std::vector<std::int32_t>& blocks) {
  return blocks.empty() ? I32Matrix() : I32Matrix(1, blocks.size(), blocks);
}

// A message the request channel had no room for, sent by waiting; false when the engine is
// gone.
base::async::Task<bool> send_waiting(const SampleExchange& exchange, RequestMessage message) {
  auto sending = exchange.requests.send(std::move(message));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

// The request handed to the channel, or left unsent when the channel had no room for it. A
// closed channel drops the message, and with it the reply slot's sender. In the turns that the
// scheduler's replies run on a thread, the request is gathered with the others of those turns
// (the channel takes them under one lock); it then waits for room in the channel as a send,
// and a closed channel drops it as it drops a sent one. Each caller awaits the reply before it
// sends again.
template <class Payload>
AskedRequest<typename ReplyOf<Payload>::type> hand_over(const SampleExchange& exchange, RequestMetadata metadata,
                                                         Payload payload) {
  auto pending = make_request(exchange.metadata, std::move(metadata), std::move(payload));
  RequestMessage message(std::move(pending.request));
  if (exchange.requests.gather(message)) return {std::move(pending.reply), nullptr};
  auto sent = exchange.requests.try_send(std::move(message));
  std::unique_ptr<RequestMessage> unsent;
  if (!sent && sent.error().kind != base::async::TrySendErrorKind::Closed) {
    unsent = std::make_unique<RequestMessage>(std::move(sent.error().value));
  }
  return {std::move(pending.reply), std::move(unsent)};
}

// The answer of a request sent already, or waiting in `unsent` for room in the channel. A
// send nearly always finds room: the coroutine that waits for the answer then holds no
// message, and its frame stays small enough for the thread's recycled frames (a frame of a
// kilobyte or more is a fresh allocation each time, which also makes the allocator consolidate
// its free small blocks).
template <class Reply>
base::async::Task<base::Result<Reply, GeneratorError>> await_reply(const SampleExchange& exchange,
                                                                   base::async::OneshotReceiver<Reply> reply,
                                                                   std::unique_ptr<RequestMessage> unsent) {
  if (unsent) {
    auto sending = send_waiting(exchange, std::move(*unsent));
    unsent.reset();
    const bool sent = co_await std::move(sending);
    if (!sent) co_return base::unexpected(GeneratorError(generator_error::EngineTerminated{}));
  }
  auto receiving = reply.wait_recv();
  auto answer = co_await std::move(receiving);
  if (!answer) co_return base::unexpected(GeneratorError(generator_error::EngineTerminated{}));
  co_return std::move(*answer);
}

template <class Payload>
base::async::Task<base::Result<typename ReplyOf<Payload>::type, GeneratorError>> ask(const SampleExchange& exchange,
                                                                                     RequestMetadata metadata,
                                                                                     Payload payload) {
  auto asked = hand_over(exchange, std::move(metadata), std::move(payload));
  return await_reply(exchange, std::move(asked.reply), std::move(asked.unsent));
}

base::async::Task<bool> send_complete(const SampleExchange& exchange, std::vector<std::int32_t> kv_indices,
                                      bool is_draft) {
  auto sending = exchange.requests.send(
      RequestMessage(Complete{exchange.metadata, RequestMetadata{block_row(kv_indices), is_draft}}));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

}  // namespace

base::async::Task<base::Result<BertReply, GeneratorError>> bert_forward(const SampleExchange& exchange,
                                                                        BertForward sample) {
  return ask(exchange, RequestMetadata{}, std::move(sample));
}

base::async::Task<ReplyResult> prefill(const SampleExchange& exchange, I32Matrix input_ids, bool is_draft) {
  return ask(exchange, RequestMetadata{{}, is_draft}, Prefill{std::move(input_ids)});
}

base::async::Task<ReplyResult> decode(const SampleExchange& exchange, std::vector<std::int32_t> unused_kv_indices,
                                      I32Matrix next_tokens, I32Matrix kv_indices, std::uint64_t shared_prompt_length,
                                      bool is_draft) {
  return answer(exchange, ask_decode(exchange, std::move(unused_kv_indices), std::move(next_tokens),
                                     std::move(kv_indices), shared_prompt_length, is_draft));
}

AskedDecode ask_decode(const SampleExchange& exchange, std::vector<std::int32_t> unused_kv_indices,
                       I32Matrix next_tokens, I32Matrix kv_indices, std::uint64_t shared_prompt_length,
                       bool is_draft) {
  return hand_over(exchange, RequestMetadata{block_row(unused_kv_indices), is_draft},
                   Decode{std::move(next_tokens), std::move(kv_indices), shared_prompt_length});
}

base::async::Task<ReplyResult> answer(const SampleExchange& exchange, AskedDecode asked) {
  return await_reply(exchange, std::move(asked.reply), std::move(asked.unsent));
}

ReplyResult reply_outcome(base::Result<ForwardReply, base::async::RecvError> received) {
  if (!received) return base::unexpected(GeneratorError(generator_error::EngineTerminated{}));
  return std::move(*received);
}

base::async::Task<base::Result<void, GeneratorError>> complete(
    const SampleExchange& exchange, std::unique_ptr<OutputSink> sink, FinishReason reason,
    std::vector<std::int32_t> kv_indices, std::optional<std::vector<std::int32_t>> draft_kv_indices) {
  sink->finish(reason);
  sink.reset();
  auto target = send_complete(exchange, std::move(kv_indices), false);
  const bool sent = co_await std::move(target);
  if (!sent) co_return base::unexpected(GeneratorError(generator_error::EngineTerminated{}));
  if (draft_kv_indices) {
    auto draft = send_complete(exchange, std::move(*draft_kv_indices), true);
    const bool draft_sent = co_await std::move(draft);
    if (!draft_sent) co_return base::unexpected(GeneratorError(generator_error::EngineTerminated{}));
  }
  co_return base::Result<void, GeneratorError>{};
}

base::async::Task<base::Result<void, GeneratorError>> release_after_error(
    const SampleExchange& exchange, std::unique_ptr<OutputSink> sink, GeneratorError error,
    std::vector<std::int32_t> kv_indices, std::optional<std::vector<std::int32_t>> draft_kv_indices) {
  sink.reset();
  auto target = send_complete(exchange, std::move(kv_indices), false);
  const bool sent = co_await std::move(target);
  if (sent && draft_kv_indices) {
    auto draft = send_complete(exchange, std::move(*draft_kv_indices), true);
    (void)co_await std::move(draft);
  }
  co_return base::unexpected(std::move(error));
}

namespace {

template <class T>
ArrayView<T, 1> row_at_last_position(const ArrayView<T, 3>& logits, std::uint64_t row) {
  if (row >= logits.shape[0] || logits.shape[1] == 0) {
    base::panic(fmt::format("the reply's logits [{}, {}, {}] have no row {} at a last position", logits.shape[0],
                            logits.shape[1], logits.shape[2], row));
  }
  T* first = &logits.at({row, logits.shape[1] - 1, 0});
  return {first, {logits.shape[2]}, {logits.strides[2]}};
}

}  // namespace

ArrayView<float, 1> last_position_row(const ForwardReply& reply, std::uint64_t row) {
  return row_at_last_position(reply.logits.view(), row);
}

ArrayView<const float, 1> last_position_values(const ForwardReply& reply, std::uint64_t row) {
  return row_at_last_position(reply.logits.read_view(), row);
}

}  // namespace generator
