// The output sink of `generate`: a sample's tokens and logprob lists are gathered while it runs
// and sent once, as one CollectedOutput, when it finishes. A blocking request cannot be
// aborted; a sample ended by an error sends nothing.
#pragma once

#include <optional>

#include "base/async/channel.h"
#include "generator/streaming/output_sink.h"

namespace generator {

struct CollectedOutput {
  std::vector<std::int32_t> token_ids;
  std::optional<std::vector<PositionLogprobs>> logprobs;
  std::uint64_t index = 0;
  FinishReason finish_reason = FinishReason::Stop;
};

// The completion output of a collected one.
NativeCompletionOutput completion_output(CollectedOutput output);

using CollectedSender = base::async::UnboundedSender<CollectedOutput>;

class CollectedOutputSink final : public OutputSink {
 public:
  // Logprob lists are kept when `logprobs` is set.
  CollectedOutputSink(CollectedSender sender, std::uint64_t index, bool logprobs);

  bool is_aborted() const override { return false; }
  void push_token(std::int32_t token, PositionLogprobs logprobs) override;
  // The counts of tokens and lists are not compared.
  void push_tokens(std::vector<std::int32_t> tokens, std::vector<PositionLogprobs> logprobs) override;
  void finish(FinishReason reason) override;

 private:
  std::optional<CollectedSender> sender_;
  CollectedOutput output_;
};

}  // namespace generator
