// Where a decoding strategy hands its decided tokens: the token stream of a streamed request or
// the collected output of a blocking one. The sink also answers whether the request has been
// aborted. No operation fails towards the strategy; a reader that has gone swallows items.
#pragma once

#include <cstdint>
#include <vector>

#include "generator/request_output.h"
#include "generator/sampling_params.h"

namespace generator {

class OutputSink {
 public:
  OutputSink() = default;
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  virtual ~OutputSink();

  virtual bool is_aborted() const = 0;
  // One decided token with its logprob list (possibly empty).
  virtual void push_token(std::int32_t token, PositionLogprobs logprobs) = 0;
  // Several tokens; `logprobs` holds one list per token, or fewer (beam search hands none).
  virtual void push_tokens(std::vector<std::int32_t> tokens, std::vector<PositionLogprobs> logprobs) = 0;
  // The sample's end; nothing is pushed after it, and the sink is released right after.
  virtual void finish(FinishReason reason) = 0;
};

}  // namespace generator
