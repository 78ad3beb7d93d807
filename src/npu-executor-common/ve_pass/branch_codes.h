// The execution codes of a pass run: which branch (and group) each element belongs to. Branch
// ids 0 to 4 are the thermometer codes 0, 1, 3, 7 and 15 (stored sign-extended: -1), bit 3 the
// group; a node's branch applies to the elements whose code its id set contains.
//
// Before the first node: the branch declarations decide each element by its value (a float
// NaN always takes branch 0), or a branch log of an earlier pass is taken (broadcast over the
// codes' buffer layout when it holds a fraction of the elements); then the augmentation
// replaces the codes by alternating groups of the valid-count group size, or by the valid
// mask. Messages: "branch log should exist in `GenBranch::WithLog` mode",
// "exec_ids.shape.volume() % branch_log.shape.volume() ({}) != 0 ({})", "branch log broadcast:
// tail shape of exec_id/branch_log should be equal", "failed to broadcast branch_log",
// "invalid input length({} != {})"; an empty declaration list, a value that no declaration
// takes, a group size that does not divide the slice and a float compared with an integer stop
// the run.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir/ve_pass/branch_settings.h"
#include "npu-ir/ve_pass/pass_branch.h"
#include "vector-ops-common/pass_values.h"

namespace npu_executor_common {

struct VePassState;

// The code of one element's word under the declarations: read as a float when `is_float`
// (and not simulated by branches), as an i32 otherwise.
int8_t branch_code_for_element(const vector_ops_common::BranchDecls& decls, uint32_t word, bool is_float,
                               bool is_valid_count_simulated_by_branch);

// Leaves one code per main element in the frame.
base::Result<void, base::Report> build_exec_ids(VePassState& state, const npu_ir::GenBranch& gen_branch,
                                                const npu_ir::AugBranch& aug_branch);

// The sign-extended codes of packed 4-bit data, `count` of them (the low half first).
std::vector<int8_t> unpack_codes(std::span<const uint8_t> packed, uint64_t count);

// An id set's answer for each of the 16 low-nibble codes, asked once: 1 selected, 0 not, 2 a
// code that no branch and group give (selecting such an element stops the run).
class BranchSelector {
 public:
  explicit BranchSelector(const npu_ir::IdSet& set);
  bool selects(int8_t code) const {
    const uint8_t answer = answers_[static_cast<uint8_t>(code) & 15U];
    if (answer == 2) unknown_code();
    return answer == 1;
  }
  bool selects_all() const { return all_; }

 private:
  [[noreturn]] static void unknown_code();
  std::array<uint8_t, 16> answers_{};
  bool all_ = false;
};

}  // namespace npu_executor_common
