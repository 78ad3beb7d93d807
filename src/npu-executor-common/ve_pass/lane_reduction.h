// The reduction of the lanes of one vector-engine access, group by group. LocalReduceAddF goes
// through the engine's float adder tree (exactly four lanes, groups of at most four, four
// words out); every other operation folds each whole group of `group_size` lanes from its
// identity (trailing lanes that fill no group are dropped) and pads the result with identities
// to half the access width. Lane k is `lanes[k]` when `mask[k]` is not 0, else `fill`.
//
// Errors of the fold: "not supported for f32" (a float fold of an integer operation), "not
// supported for i64" (an integer fold of a float operation). Stops: a group size of 0 ("chunk
// size must be non-zero"), half the access width not a multiple of the group size, and the
// adder tree's lane and group counts.
//
// The lane stage of a LocalReduce (reduce_lane_groups): the words in consecutive groups of
// `group` (the last one may be shorter); each group holding a word whose valid byte is 1 is
// folded, its fold's words written from the group's first position on with their valid bytes
// cleared, then the first position's valid byte set. Every group is folded before any word or
// valid byte is written, so a failing fold leaves both as they were: its error, or "the lane
// reduction of words {}..{} gave no word" for a fold without a word.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/function_ref.h"
#include "base/report.h"
#include "base/result.h"
#include "vector-ops-common/alu_ops.h"

namespace npu_executor_common {

// The word each reduction starts from and pads with.
uint32_t local_reduce_identity(vector_ops_common::LocalReduceOp op);
uint32_t global_reduce_identity(vector_ops_common::GlobalReduceOp op);

base::Result<std::vector<uint32_t>, base::Report> local_reduce_lanes(vector_ops_common::LocalReduceOp op,
                                                                     std::span<const uint32_t> lanes,
                                                                     std::span<const uint8_t> mask, uint32_t fill,
                                                                     uint64_t group_size, bool is_float);

// One group's lanes and valid bytes to the words that replace them.
using LaneGroupFold = base::FunctionRef<base::Result<std::vector<uint32_t>, base::Report>(
    std::span<const uint32_t> lanes, std::span<const uint8_t> valid)>;

base::Result<void, base::Report> reduce_lane_groups(std::vector<uint32_t>& words, std::vector<uint8_t>& valid,
                                                    uint64_t group, LaneGroupFold fold);

}  // namespace npu_executor_common
