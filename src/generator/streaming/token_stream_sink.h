// The output sink of `stream_generate`: every token goes, as it is decided, into the request's
// unbounded token stream as its own item; a sample's last item carries its finish reason. A
// sample ended by an error drops its sink without that item, and the reader sees the stream
// end when the last sender goes.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "base/async/channel.h"
#include "generator/streaming/output_sink.h"

namespace generator {

struct StreamItem {
  // A token item has a token and, exactly when the request asked for logprobs, a list; the
  // final item has only the finish reason.
  std::optional<std::int32_t> token;
  std::optional<PositionLogprobs> logprobs;
  std::optional<FinishReason> finish_reason;
};

using StreamSender = base::async::UnboundedSender<StreamItem>;

class TokenStreamSink final : public OutputSink {
 public:
  TokenStreamSink(StreamSender sender, std::shared_ptr<const std::atomic<bool>> abort_flag, bool logprobs)
      : sender_(std::move(sender)), abort_flag_(std::move(abort_flag)), logprobs_(logprobs) {}

  bool is_aborted() const override;
  void push_token(std::int32_t token, PositionLogprobs logprobs) override;
  // With logprobs asked, token i carries list i, or an empty list where none was handed.
  void push_tokens(std::vector<std::int32_t> tokens, std::vector<PositionLogprobs> logprobs) override;
  void finish(FinishReason reason) override;

 private:
  void send(std::int32_t token, PositionLogprobs logprobs);

  std::optional<StreamSender> sender_;
  std::shared_ptr<const std::atomic<bool>> abort_flag_;
  bool logprobs_;
};

}  // namespace generator
