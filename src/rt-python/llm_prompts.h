// The prompt batches of the engine's calls, read from the attributes of `inputs` as a
// tokenizer gives them: a flat sequence is one prompt, a sequence of sequences a batch; every
// row has the length of the first. Strings are no sequences here. An empty outer sequence is
// a ValueError "<name> holds no prompt".
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "generator/scheduler/i32_matrix.h"

namespace rt_python {

namespace nb = nanobind;

struct TokenBatch {
  generator::I32Matrix ids;
  // Given as a sequence of sequences.
  bool batched = false;
};

// `name` is "input_ids" or "token_type_ids": signed 32-bit elements through the index
// protocol; ValueError "<name> must be Sequence[Sequence[int]] or Sequence[int]" or "use the
// same length of <name> in a batch"; the attribute read's own exception unchanged. A row far
// longer than `max_cols` (a sequence may tell any length and make each item on request) is
// refused once it is read a fixed stretch past that width, with the length it tells, as the
// generator refuses a prompt beyond its positions: ValueError "unsupported input:
// <prompt_too_long_text>". A row only a little too long is read whole and refused where every
// prompt is checked.
TokenBatch extract_token_batch(nb::handle inputs, const char* name,
                               std::uint64_t max_cols = std::numeric_limits<std::uint64_t>::max());

// "input sequence too long - max: <bound>, received: <length>".
std::string prompt_too_long_text(std::uint64_t bound, std::uint64_t length);

// `attention_mask`: booleans (Python or numpy ones), else integers 0 to 255 (non-zero is
// true); the second reading's exception, with "bool" as the type word.
std::vector<std::vector<bool>> extract_attention_mask(nb::handle inputs);

// ValueError "<name> has {rows} rows but input_ids has {prompts}" for fewer rows than prompts:
// the samples of the rows left over would never answer.
void check_row_count(const char* name, std::uint64_t rows, std::uint64_t prompts);

}  // namespace rt_python
