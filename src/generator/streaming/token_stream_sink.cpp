/*
 * Turns each decided token into one stream item and closes the sample. Both push calls end in
 * send, which leaves out logprobs that were not asked for; finish sends the closing item, then
 * lets go of the sender and the abort flag, so a later push sends nothing and is_aborted answers
 * false.
 */
#include "generator/streaming/token_stream_sink.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/event.h"

namespace generator {

namespace {

constexpr std::string_view kStreamingTarget = "velmora_generator::scheduler::streaming";

}  // namespace

OutputSink::~OutputSink() = default;

bool TokenStreamSink::is_aborted() const { return abort_flag_ != nullptr && abort_flag_->load(); }

void TokenStreamSink::send(std::int32_t token, PositionLogprobs logprobs) {
  if (!sender_) return;
  StreamItem item{token, std::nullopt, std::nullopt};
  if (logprobs_) item.logprobs = std::move(logprobs);
  // A reader that has gone drops the item.
  (void)sender_->send(std::move(item));
}

void TokenStreamSink::push_token(std::int32_t token, PositionLogprobs logprobs) {
  VL_DEBUG(kStreamingTarget, "pushing token {} to stream", token);
  send(token, std::move(logprobs));
}

void TokenStreamSink::push_tokens(std::vector<std::int32_t> tokens, std::vector<PositionLogprobs> logprobs) {
  VL_DEBUG(kStreamingTarget, "pushing tokens {} to stream", tokens);
  // Goes by the token count: with three tokens and one list, the last two get an empty list.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    send(tokens[i], i < logprobs.size() ? std::move(logprobs[i]) : PositionLogprobs{});
  }
}

void TokenStreamSink::finish(FinishReason reason) {
  if (sender_) (void)sender_->send(StreamItem{std::nullopt, std::nullopt, reason});
  sender_.reset();
  abort_flag_.reset();
}

}  // namespace generator
