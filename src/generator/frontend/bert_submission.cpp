/*
 * Refuses a sample the engine cannot serve before taking a permit or an id for it, then sends it
 * through an exchange and awaits the answer. The coroutine's frame holds the engine handle, the
 * permit and the exchange until that answer has arrived.
 */
#include "generator/frontend/bert_submission.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "generator/frontend/sample_exchange.h"

namespace generator {

base::Result<void, GeneratorError> check_bert_sample(const HFCompatGenerator& engine, const BertForward& sample) {
  if (!engine.is_alive()) return base::unexpected(generator_error::EngineTerminated{});
  // A decoder's policies would stop the engine for every caller on a BERT request.
  if (!engine.limits().encoder_only) {
    return base::unexpected(
        generator_error::UnsupportedInput{"a BERT request needs an encoder-only model; this engine serves a decoder"});
  }
  const std::uint64_t len = sample.input_ids.size();
  if (len != sample.token_type_ids.size()) {
    return base::unexpected(generator_error::UnsupportedInput{
        fmt::format("invalid sample - input_ids([{}]) and token_type_ids([{}]) should have same shape", len,
                    sample.token_type_ids.size())});
  }
  // No output row could answer it (a tensor of no rows cannot be cut out of the output).
  if (len == 0) return base::unexpected(generator_error::UnsupportedInput{"a BERT sample needs at least one token"});
  // The limit is inclusive: with a limit of 384, a sample of 384 tokens passes and one of 385 is
  // refused.
  if (len > engine.limits().max_prompt_length) {
    return base::unexpected(
        generator_error::UnsupportedInput{fmt::format("Cannot find pipeline bucket for BERT request of size {}", len)});
  }
  return {};
}

base::async::Task<base::Result<BertReply, GeneratorError>> submit_bert_forward(
    std::shared_ptr<HFCompatGenerator> engine, BertForward sample) {
  VL_CO_TRY(check_bert_sample(*engine, sample));
  auto acquiring = engine->sample_permits()->acquire(1);
  auto permit = co_await std::move(acquiring);
  if (!permit) base::panic("the sample semaphore is closed");
  // Taken after the wait for a permit, so a waiting sample uses up no id and its start time below
  // leaves that wait out.
  const SampleId id = engine->take_sample_id();
  const SampleExchange exchange{SampleMetadata{id, WallTime::now(), std::nullopt}, engine->requests()};
  // The call takes the exchange by reference and uses it while suspended, so the exchange must
  // stay a named local until the await ends.
  auto asking = bert_forward(exchange, std::move(sample));
  co_return co_await std::move(asking);
}

}  // namespace generator
