// The right-hand values of a node's branch: an endless constant, the pass's write cache (zeros
// and a saved frame to rewind to while it is not written yet), or a register operand laid out
// like the main tensor, one value per main element (axes it lacks repeat its values). A
// filtered cache read is paired with the selected elements only, in order (compacted); every
// other operand value k belongs to main element k (aligned).
//
// Errors: "no element exists for {}" (an id the operand map lacks), "rhs should be convertible
// to multi shape", "bf16 vrf rhs tensor allowed for morvanth-s only" (a Bfloat16 VRF operand,
// widened to its f32 word on that configuration), and the layout and view errors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/ve_pass/branch_codes.h"
#include "npu-executor-common/ve_pass/pass_state.h"
#include "npu-ir/ve_pass/pass_branch.h"

namespace npu_executor_common {

struct RhsValues {
  std::vector<uint32_t> words;
  // An endless stream of this word, in place of `words`.
  std::optional<uint32_t> constant;
  bool compacted = false;
};

base::Result<RhsValues, base::Report> fetch_rhs_values(VePassState& state, const npu_ir::BranchOperand& operand);

// f(main word, right-hand word) for every selected element in element order, until the main
// words (those with a code: a filter may leave more words than codes) or the values run out.
template <class F>
void for_each_selected(VePassFrame& frame, const BranchSelector& selector, const RhsValues& values, F&& f) {
  uint32_t* words = frame.words.data();
  const int8_t* codes = frame.exec_ids.data();
  const uint64_t count = std::min(frame.words.size(), frame.exec_ids.size());
  if (values.constant) {
    const uint32_t r = *values.constant;
    for (uint64_t k = 0; k < count; ++k)
      if (selector.selects(codes[k])) f(words[k], r);
    return;
  }
  const uint32_t* rhs = values.words.data();
  const uint64_t available = values.words.size();
  if (values.compacted) {
    uint64_t j = 0;
    for (uint64_t k = 0; k < count && j < available; ++k)
      if (selector.selects(codes[k])) f(words[k], rhs[j++]);
    return;
  }
  const uint64_t n = count < available ? count : available;
  for (uint64_t k = 0; k < n; ++k)
    if (selector.selects(codes[k])) f(words[k], rhs[k]);
}

}  // namespace npu_executor_common
