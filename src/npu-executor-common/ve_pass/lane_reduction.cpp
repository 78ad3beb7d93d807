/*
 * Folds 32-bit lane words, group by group, in two layers. local_reduce_lanes reduces the lanes of
 * one access: it substitutes the fill for masked lanes, then takes either the adder tree or
 * reduce_lane_group, which reads the words as floats or signed integers. reduce_lane_groups walks
 * a longer word list with its valid bytes and leaves the arithmetic to the fold it is given. The
 * identity functions supply both the starting value of a fold and the padding after it. Nothing is
 * kept between calls.
 */
#include "npu-executor-common/ve_pass/lane_reduction.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-mac-tree/mac_tree.h"
#include "vector-ops-common/alu_eval.h"

namespace npu_executor_common {

namespace {

using vector_ops_common::GlobalReduceOp;
using vector_ops_common::LocalReduceOp;

// As float bits this is the lowest finite value, not minus infinity; the next constant is the
// largest finite value.
constexpr uint32_t kMaxFloatIdentity = 0xFF7FFFFF;
constexpr uint32_t kMinFloatIdentity = 0x7F7FFFFF;

// The words are reinterpreted, not converted: 0x3F800000 becomes 1.0 on the float path, while
// 0xFFFFFFFF becomes -1 on the integer path, so comparisons there are signed. The operation is
// checked against the chosen path before folding, and a mismatch is returned as an error.
base::Result<uint32_t, base::Report> reduce_lane_group(LocalReduceOp op, std::span<const uint32_t> group,
                                                       bool is_float) {
  const uint32_t identity = local_reduce_identity(op);
  if (is_float) {
    std::vector<float> values(group.size());
    for (size_t i = 0; i < group.size(); ++i) values[i] = std::bit_cast<float>(group[i]);
    if (op != LocalReduceOp::LocalReduceMaxF && op != LocalReduceOp::LocalReduceMinF) {
      return base::unexpected(base::Report("not supported for f32"));
    }
    const float folded = VL_TRY(vector_ops_common::fold_f32(op, std::move(values), std::bit_cast<float>(identity)));
    return std::bit_cast<uint32_t>(folded);
  }
  std::vector<int32_t> values(group.size());
  for (size_t i = 0; i < group.size(); ++i) values[i] = static_cast<int32_t>(group[i]);
  if (op != LocalReduceOp::LocalReduceAddFxpSat && op != LocalReduceOp::LocalReduceMaxI &&
      op != LocalReduceOp::LocalReduceMinI) {
    return base::unexpected(base::Report("not supported for i64"));
  }
  const int32_t folded = VL_TRY(vector_ops_common::fold_i32(op, static_cast<int32_t>(identity), std::move(values)));
  return static_cast<uint32_t>(folded);
}

}  // namespace

// Each value loses or ties against the lanes it is folded with: 0x80000000 is the smallest int32,
// so a signed maximum takes over at the first larger lane. The additions share the final return,
// where the zero word serves both as integer 0 and as float 0.0.
uint32_t local_reduce_identity(LocalReduceOp op) {
  switch (op) {
    case LocalReduceOp::LocalReduceMaxI: return 0x80000000;
    case LocalReduceOp::LocalReduceMaxF: return kMaxFloatIdentity;
    case LocalReduceOp::LocalReduceMinI: return 0x7FFFFFFF;
    case LocalReduceOp::LocalReduceMinF: return kMinFloatIdentity;
    case LocalReduceOp::LocalReduceAddFxpSat:
    case LocalReduceOp::LocalReduceAddF: break;
  }
  return 0;
}

uint32_t global_reduce_identity(GlobalReduceOp op) {
  switch (op) {
    case GlobalReduceOp::GlobalReduceMulF:
    // These are the bits of 1.0f, the neutral factor of a product.
    case GlobalReduceOp::GlobalReduceMaskMulF: return 0x3F800000;
    case GlobalReduceOp::GlobalReduceMaxI: return 0x80000000;
    case GlobalReduceOp::GlobalReduceMaxF: return kMaxFloatIdentity;
    case GlobalReduceOp::GlobalReduceMinI: return 0x7FFFFFFF;
    case GlobalReduceOp::GlobalReduceMinF: return kMinFloatIdentity;
    case GlobalReduceOp::GlobalReduceAddFxp:
    case GlobalReduceOp::GlobalReduceAddFxpSat:
    case GlobalReduceOp::GlobalReduceAddF: break;
  }
  return 0;
}

base::Result<std::vector<uint32_t>, base::Report> local_reduce_lanes(LocalReduceOp op, std::span<const uint32_t> lanes,
                                                                     std::span<const uint8_t> mask, uint32_t fill,
                                                                     uint64_t group_size, bool is_float) {
  const uint64_t half_width = npu_config::global_config().ve_max_access_width / 2;
  std::vector<uint32_t> values(lanes.size());
  // A mask shorter than the lanes counts as 0 past its end, so with 4 lanes and a 2-byte mask,
  // lanes 2 and 3 take the fill.
  for (size_t k = 0; k < lanes.size(); ++k) values[k] = k < mask.size() && mask[k] != 0 ? lanes[k] : fill;
  // This branch returns by itself: is_float is not consulted, and neither the identity padding nor
  // the multiple-of-group check below applies to it.
  if (op == LocalReduceOp::LocalReduceAddF) {
    if (values.size() != 4) base::panic_assert_eq_failed(std::to_string(values.size()), "4");
    if (group_size > 4) base::panic_assertion_failed("group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH()");
    std::vector<float> floats(4);
    for (size_t k = 0; k < 4; ++k) floats[k] = std::bit_cast<float>(values[k]);
    auto summed = npu_mac_tree::ve_fp_adder_tree(floats, static_cast<unsigned>(group_size), 0);
    if (!summed) base::panic("the float adder tree refused its lanes");
    std::vector<uint32_t> out(summed->size());
    for (size_t k = 0; k < out.size(); ++k) out[k] = std::bit_cast<uint32_t>((*summed)[k]);
    return out;
  }
  if (group_size == 0) base::panic("chunk size must be non-zero");
  std::vector<uint32_t> out;
  // Only starts with a whole group after them are visited: 5 lanes in groups of 2 give starts 0
  // and 2.
  for (uint64_t start = 0; start + group_size <= values.size(); start += group_size) {
    out.push_back(
        VL_TRY(reduce_lane_group(op, std::span<const uint32_t>(values).subspan(start, group_size), is_float)));
  }
  if (half_width % group_size != 0 && !(half_width < group_size && half_width == 0)) {
    base::panic_assertion_failed("L % group_size == 0");
  }
  // One word per group of the half width is taken as already present. With a half width of 4 and
  // groups of 2, 4 lanes fold to 2 words and 4 - 4 / 2 = 2 identities follow, giving 4 words.
  out.insert(out.end(), half_width - half_width / group_size, local_reduce_identity(op));
  return out;
}

// The valid list must be at least as long as the words, and the group must be non-zero because the
// loop advances by it.
base::Result<void, base::Report> reduce_lane_groups(std::vector<uint32_t>& words, std::vector<uint8_t>& valid,
                                                    uint64_t group, LaneGroupFold fold) {
  // Where each folded group starts, and its words one after another.
  std::vector<uint64_t> starts;
  // The leading 0 lets group g own folded[ends[g]] up to, but not including, folded[ends[g + 1]],
  // so folds may return different numbers of words.
  std::vector<uint64_t> ends{0};
  std::vector<uint32_t> folded;
  for (uint64_t start = 0; start < words.size(); start += group) {
    const uint64_t end = std::min<uint64_t>(start + group, words.size());
    const std::span<const uint8_t> mask(valid.data() + start, end - start);
    // Only a byte of exactly 1 makes a group count, whereas local_reduce_lanes accepts any
    // non-zero mask byte. Skipped groups are not recorded, so g below counts folded groups, not
    // positions in the list.
    if (std::ranges::find(mask, uint8_t{1}) == mask.end()) continue;
    const std::vector<uint32_t> group_words =
        VL_TRY(fold(std::span<const uint32_t>(words.data() + start, end - start), mask));
    if (group_words.empty()) {
      return base::unexpected(base::Report(fmt::format("the lane reduction of words {}..{} gave no word", start, end)));
    }
    starts.push_back(start);
    folded.insert(folded.end(), group_words.begin(), group_words.end());
    ends.push_back(folded.size());
  }
  for (size_t g = 0; g < starts.size(); ++g) {
    const uint64_t start = starts[g];
    // A fold shorter than its group leaves the remaining words and valid bytes as they were, and
    // the bound on words.size() cuts off a fold that would run past the end of a short last group.
    for (uint64_t k = 0; k < ends[g + 1] - ends[g] && start + k < words.size(); ++k) {
      words[start + k] = folded[ends[g] + k];
      valid[start + k] = 0;
    }
    valid[start] = 1;
  }
  return {};
}

}  // namespace npu_executor_common
