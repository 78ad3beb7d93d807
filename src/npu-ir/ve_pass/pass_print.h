// The printed form of a vector-engine pass: its branch options, the register shapes, the input
// shape and the nodes in order, each shape a node changes written after it.
//
//   gen_branch: none
//   aug_branch: count 8
//   is_valid_count_simulated_by_branch: false
//   branch_log: <shape>          (when present)
//   VrfId(0): <shape>            (per right-hand operand shape)
//   cache_shape: <shape>         (when present)
//   <input shape>
//   <node> ...                   (then the new shape when the node changed it)
#pragma once

#include <string>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir/ve_pass/pass_records.h"

namespace npu_ir {

// Appends the block, every line ending in a line break. A node whose ALU index is above 30 or
// whose shape cannot be computed ends the block with that error; the lines before it stay.
base::Result<void, base::Report> print_pass(std::string& out, const VePass& pass);

}  // namespace npu_ir
