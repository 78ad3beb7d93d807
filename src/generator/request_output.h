// The results of a generate request as the engine hands them to Python: one request output
// per request, holding one completion per returned sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/reflect.h"

namespace generator {

// The reported most likely tokens of one generated position: (token id, log probability).
using PositionLogprobs = std::vector<std::pair<std::int32_t, float>>;

struct NativeCompletionOutput {
  // The position of the output in its request.
  std::uint64_t index = 0;
  std::vector<std::int32_t> token_ids;
  // One entry per generated position when the request asked for log probabilities.
  std::optional<std::vector<PositionLogprobs>> logprobs;
  // "stop", "length" or "abort".
  std::optional<std::string> finish_reason;
};
VL_RECORD(NativeCompletionOutput, "NativeCompletionOutput", index, token_ids, logprobs, finish_reason)

struct NativeRequestOutput {
  std::vector<NativeCompletionOutput> outputs;
};
VL_RECORD(NativeRequestOutput, "NativeRequestOutput", outputs)

}  // namespace generator
