// The per-request edits of a step's logits before a token is chosen: the repetition penalty,
// the suppression of EOS tokens until `min_tokens` tokens exist, the temperature and the
// top-k, top-p and min-p filters. A token is taken out of consideration by writing -inf into
// its logit. The list is built once per request from its sampling parameters and applied, in
// build order, after every forward pass.
//
// Three rules are the engine's own and differ from other decoders: the repetition penalty is
// applied once per occurrence of a token (8 seen twice with penalty 2 ends at 2); top-p breaks
// ties between equal logits by column (the lower column is counted, and masked, first); top-p
// never masks the most probable token, so a `top_p` at or below 0 keeps one token instead of
// emptying the row.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/reflect.h"
#include "base/result.h"
#include "generator/generator_error.h"
#include "generator/sampling_params.h"
#include "generator/tensor/array_view.h"

namespace generator {

VL_ENUM_CLASS(LogitsProcessorKind, uint8_t, RepetitionPenalty, MinTokens, Temperature, TopK, TopP, MinP)

// One edit. `input_ids` [rows, sequence length] are the sequences that the rows of `logits`
// [rows, vocabulary] continue; both may be strided. A token id of the sequence or an EOS id
// outside [0, vocabulary) is UnsupportedInput: the processors index the row with them.
class LogitsProcessor {
 public:
  LogitsProcessor() = default;
  LogitsProcessor(const LogitsProcessor&) = delete;
  LogitsProcessor& operator=(const LogitsProcessor&) = delete;
  virtual ~LogitsProcessor();
  virtual LogitsProcessorKind kind() const = 0;
  virtual base::Result<void, GeneratorError> process(ArrayView<const std::int32_t, 2> input_ids,
                                                     ArrayView<float, 2> logits) const = 0;
};

class LogitsProcessorList {
 public:
  // InvalidConfiguration "penalty must be strictly positive but was {}", "min_p must be in
  // [0, 1] but was {}", or that of eos_ids_to_indices (only when `min_tokens` is not 0).
  static base::Result<LogitsProcessorList, GeneratorError> build(const SamplingParams& params,
                                                                 std::uint64_t prompt_length,
                                                                 std::span<const std::int32_t> eos_token_ids);

  LogitsProcessorList(LogitsProcessorList&&) noexcept;
  LogitsProcessorList& operator=(LogitsProcessorList&&) noexcept;
  ~LogitsProcessorList();

  // Every processor in build order; the first failure stops the list.
  base::Result<void, GeneratorError> apply(ArrayView<const std::int32_t, 2> input_ids,
                                           ArrayView<float, 2> logits) const;
  // The processors built, in order.
  std::vector<LogitsProcessorKind> kinds() const;
  // Whether no processor was built: apply changes nothing.
  bool empty() const noexcept { return processors_.empty(); }

 private:
  LogitsProcessorList() = default;
  std::vector<std::unique_ptr<LogitsProcessor>> processors_;
};

}  // namespace generator
