/*
 * Gathers one sample's output in a single record and sends it through a channel when the sample
 * finishes. The optional sender doubles as the mark that the sink is still open.
 */
#include "generator/streaming/collected_output_sink.h"

#include <iterator>
#include <string>

namespace generator {

NativeCompletionOutput completion_output(CollectedOutput output) {
  return {output.index, std::move(output.token_ids), std::move(output.logprobs),
          std::string(text(output.finish_reason))};
}

CollectedOutputSink::CollectedOutputSink(CollectedSender sender, std::uint64_t index, bool logprobs)
    : sender_(std::move(sender)) {
  output_.index = index;
  // An engaged but empty list switches collection on, so a sample without tokens still reports an
  // empty list rather than none.
  if (logprobs) output_.logprobs.emplace();
}

void CollectedOutputSink::push_token(std::int32_t token, PositionLogprobs logprobs) {
  output_.token_ids.push_back(token);
  if (output_.logprobs) output_.logprobs->push_back(std::move(logprobs));
}

void CollectedOutputSink::push_tokens(std::vector<std::int32_t> tokens, std::vector<PositionLogprobs> logprobs) {
  output_.token_ids.insert(output_.token_ids.end(), tokens.begin(), tokens.end());
  if (output_.logprobs) {
    output_.logprobs->insert(output_.logprobs->end(), std::make_move_iterator(logprobs.begin()),
                             std::make_move_iterator(logprobs.end()));
  }
}

void CollectedOutputSink::finish(FinishReason reason) {
  // A repeated call does nothing, because the first one moved the output away.
  if (!sender_) return;
  output_.finish_reason = reason;
  // A `generate` call that has ended drops the output.
  (void)sender_->send(std::move(output_));
  // Tokens pushed after this point are never sent.
  sender_.reset();
}

}  // namespace generator
