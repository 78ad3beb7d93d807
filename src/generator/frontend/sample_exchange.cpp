#include "generator/frontend/sample_exchange.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace generator {

namespace {

template <class Payload>
base::async::Task<base::Result<typename ReplyOf<Payload>::type, GeneratorError>> ask(const SampleExchange& exchange,
                                                                                    RequestMetadata metadata,
                                                                                    Payload payload) {
  auto pending = make_request(exchange.metadata, std::move(metadata), std::move(payload));
  auto sending = exchange.requests.send(RequestMessage(std::move(pending.request)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::unexpected(GeneratorError(generator_error::EngineTerminated{}));
  auto receiving = pending.reply.recv();
  auto reply = co_await std::move(receiving);
  if (!reply) co_return base::unexpected(GeneratorError(generator_error::EngineTerminated{}));
  co_return std::move(*reply);
}

base::async::Task<bool> send_complete(const SampleExchange& exchange, std::vector<std::int32_t> kv_indices,
                                      bool is_draft) {
  auto sending = exchange.requests.send(
      RequestMessage(Complete{exchange.metadata, RequestMetadata{std::move(kv_indices), is_draft}}));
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
  return ask(exchange, RequestMetadata{std::move(unused_kv_indices), is_draft},
             Decode{std::move(next_tokens), std::move(kv_indices), shared_prompt_length});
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

ArrayView<float, 1> last_position_row(const ForwardReply& reply, std::uint64_t row) {
  const ArrayView<float, 3> logits = reply.logits.view();
  if (row >= logits.shape[0] || logits.shape[1] == 0) {
    base::panic(fmt::format("the reply's logits [{}, {}, {}] have no row {} at a last position", logits.shape[0],
                            logits.shape[1], logits.shape[2], row));
  }
  float* first = &logits.at({row, logits.shape[1] - 1, 0});
  return {first, {logits.shape[2]}, {logits.strides[2]}};
}

}  // namespace generator
