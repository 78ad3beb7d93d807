/*
 * Gives each element word of a pass an execution code and answers which codes an id set selects.
 * build_exec_ids takes first codes from zeros, from the branch declarations or from a logged
 * tensor, lets the augmentation replace them, and stores them in the frame once their number
 * matches the words. The frame must therefore already hold its words and main shape and, where the
 * settings use them, the log and the valid mask. BranchSelector reads such codes by their low four
 * bits, so sign-extended and plain forms get the same answer.
 */
#include "npu-executor-common/ve_pass/branch_codes.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "base/arith.h"
#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/ve_pass/pass_state.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_executor_common {

namespace {

using vector_ops_common::PassOperand;
namespace bc = vector_ops_common::branch_condition;

// An ordered comparison that comes back as an error stops the run here, so the condition visitor
// can deal in plain booleans.
bool ordered(const base::Result<bool, base::Report>& compared, const char* unreachable) {
  if (!compared) base::panic_unreachable(unreachable);
  return *compared;
}

// Operands of different kinds count as different instead of stopping, unlike the ordered
// comparisons. Two NaNs count as equal, and so do +0 and -0, because floats are compared by value
// and not by bits.
bool operands_differ(const PassOperand& element, const PassOperand& boundary) {
  if (element.kind() != boundary.kind()) return true;
  if (element.kind() == vector_ops_common::PassOperandKind::F32) {
    const float a = std::get<vector_ops_common::PoF32>(element).v.value;
    const float b = std::get<vector_ops_common::PoF32>(boundary).v.value;
    if (std::isnan(a) && std::isnan(b)) return false;
    return !(a == b);
  }
  return std::get<vector_ops_common::PoI32>(element).v != std::get<vector_ops_common::PoI32>(boundary).v;
}

const char* not_kind_of(const PassOperand& element) {
  return element.kind() == vector_ops_common::PassOperandKind::F32 ? "not f32" : "not i32";
}

// A boundary read as the raw word's integer.
PassOperand as_integer(const PassOperand& operand) {
  // An integer passes as it is; a float keeps its bits, so 1.0f becomes 0x3F800000 and is not
  // rounded to 1.
  if (operand.kind() == vector_ops_common::PassOperandKind::I32) return operand;
  return PassOperand::i32(std::bit_cast<int32_t>(std::get<vector_ops_common::PoF32>(operand).v.value));
}

// With `integer_boundaries` (valid counts simulated by branches) a float boundary is read as
// its word's integer.
bool holds(const vector_ops_common::BranchCondition& cmp, const PassOperand& element, bool integer_boundaries) {
  // Must agree with how branch_code_for_element reads the word: there the same flag makes the
  // element an integer, and a float boundary left as it is would be of another kind.
  const auto bound = [&](const PassOperand& boundary) { return integer_boundaries ? as_integer(boundary) : boundary; };
  return std::visit(
      base::Overloaded{
          [&](const bc::NotEqual& c) { return operands_differ(element, bound(c.boundary)); },
          [&](const bc::LessOrEqual& c) { return ordered(element.le(bound(c.boundary)), not_kind_of(element)); },
          [&](const bc::GreaterOrEqual& c) { return ordered(element.ge(bound(c.boundary)), not_kind_of(element)); },
          [&](const bc::LessOrEqualUnsigned& c) {
            // Both sides lose their sign first, so this compares magnitudes: -5 against a boundary
            // of 3 asks 5 <= 3 and fails, though -5 <= 3 holds.
            return ordered(element.abs().le(bound(c.boundary).abs()), not_kind_of(element));
          },
          [&](const bc::GreaterOrEqualUnsigned& c) {
            return ordered(element.abs().ge(bound(c.boundary).abs()), not_kind_of(element));
          },
          [](const bc::True&) { return true; },
      },
      static_cast<const vector_ops_common::BranchCondition::variant&>(cmp));
}

int8_t code_of(npu_ir::BranchId id) {
  const auto code = npu_ir::branch_code(id);
  if (!code) base::panic(code.error().message());
  return *code;
}

std::vector<int8_t> decide_all(const VePassState& state, const vector_ops_common::BranchDecls& decls) {
  // Checked before the loop, so an empty declaration list stops even a frame without words.
  if (decls.decls.empty()) base::panic_assertion_failed("!branch_decls.decls.is_empty()");
  const bool is_float = state.frame.main.element_type.kind() == npu_ir_common::ElementKind::Float32;
  std::vector<int8_t> codes(state.frame.words.size());
  for (size_t k = 0; k < codes.size(); ++k) {
    codes[k] = branch_code_for_element(decls, state.frame.words[k], is_float, state.is_valid_count_simulated_by_branch);
  }
  return codes;
}

base::Result<std::vector<int8_t>, base::Report> codes_from_log(VePassState& state, uint64_t count) {
  // The log is moved out of the frame, so it serves one call; a second one in this mode reports it
  // missing unless a new log was put there.
  std::optional<npu_ir_common::TensorLike> log = std::exchange(state.frame.branch_log, std::nullopt);
  if (!log) return base::unexpected(base::Report("branch log should exist in `GenBranch::WithLog` mode"));
  const uint64_t logged = VL_TRY(log->num_elements());
  std::vector<int8_t> codes = unpack_codes(log->buffer.as_slice(), logged);
  // With equal counts the codes are taken in their stored order, and the layouts are not compared.
  if (logged == count) return codes;
  // The zero test comes first because the remainder would divide by zero. For 64 elements, a log
  // of 16 passes and one of 24 is refused with a remainder of 16.
  if (logged == 0 || count % logged != 0) {
    return base::unexpected(
        base::Report(fmt::format("exec_ids.shape.volume() % branch_log.shape.volume() ({}) != 0 ({})",
                                 logged == 0 ? count : count % logged, 0)));
  }
  // The log is broadcast over the codes' buffer layout: the tails must agree, and the log
  // repeats along the leading axes.
  npu_ir_common::MultiShape main_shape = *VL_TRY(state.frame.main.shape.as_multi_shape());
  auto main_layout = std::move(main_shape).to_buffer_shape();
  if (!main_layout) base::panic(main_layout.error().message());
  const npu_ir_common::BufferShape log_layout = VL_TRY(log->shape.to_buffer_shape());
  // A whole multiple is not enough: with different tails the repeated codes would land on other
  // elements than the ones they were logged for.
  if (!(main_layout->tail_shape == log_layout.tail_shape)) {
    return base::unexpected(base::Report("branch log broadcast: tail shape of exec_id/branch_log should be equal"));
  }
  const std::vector<uint64_t> to = npu_ir_common::Shape(*main_layout).to_sizes();
  const std::vector<uint64_t> from = npu_ir_common::Shape(log_layout).to_sizes();
  const auto array = base::NdArray<int8_t>::from_elements(from, codes);
  if (!array) return base::unexpected(base::Report("failed to broadcast branch_log"));
  const auto broadcast = array->view().broadcast_to(to);
  if (!broadcast || broadcast->size() != count) return base::unexpected(base::Report("failed to broadcast branch_log"));
  std::vector<int8_t> repeated(count);
  broadcast->copy_to(repeated);
  return repeated;
}

base::Result<std::vector<int8_t>, base::Report> counted_groups(const VePassState& state, uint64_t group_size) {
  const npu_ir_common::MultiShape* shape = VL_TRY(state.frame.main.shape.as_multi_shape());
  // Volume of one slice; the groups must fit it exactly, so that every slice starts with a fresh
  // group of code 0.
  const uint64_t volume = VL_TRY(shape->in_slice_volume());
  // 2g <= V keeps 2g within 64 bits.
  if (group_size == 0 || group_size > volume / 2 || volume % (2 * group_size) != 0) {
    base::panic_assertion_failed("invalid group size");
  }
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t slices = uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
  const std::optional<uint64_t> total = base::checked_mul(volume, slices);
  if (!total)
    return base::unexpected(base::Report(fmt::format("{} slices of {} elements exceed 64 bits", slices, volume)));
  // With 4 slices of 32 elements and groups of 4, 128 / 8 gives 16 repeats, each of four codes 0
  // and then four codes 8. The division is exact, since 2 * group_size divides the slice volume.
  const uint64_t repeats = *total / (2 * group_size);
  std::vector<int8_t> codes;
  codes.reserve(repeats * 2 * group_size);
  for (uint64_t r = 0; r < repeats; ++r) {
    codes.insert(codes.end(), group_size, int8_t{0});
    codes.insert(codes.end(), group_size, int8_t{8});
  }
  return codes;
}

}  // namespace

int8_t branch_code_for_element(const vector_ops_common::BranchDecls& decls, uint32_t word, bool is_float,
                               bool is_valid_count_simulated_by_branch) {
  // Simulated valid counts turn off the float reading, and with it the NaN rule below: a NaN
  // pattern is then compared as an ordinary integer.
  const bool as_float = is_float && !is_valid_count_simulated_by_branch;
  const PassOperand element =
      as_float ? PassOperand::f32(std::bit_cast<float>(word)) : PassOperand::i32(static_cast<int32_t>(word));
  // Has to precede the declarations, since a NotEqual or True condition could otherwise claim the
  // NaN for its own branch.
  if (as_float && element.is_nan()) return 0;
  // The first declaration that holds wins, so their order matters: a True condition hides whatever
  // follows it.
  for (const vector_ops_common::BranchDecl& decl : decls.decls) {
    if (holds(decl.cmp, element, is_valid_count_simulated_by_branch)) return code_of(decl.id);
  }
  base::panic("no branch declaration holds for the element");
}

std::vector<int8_t> unpack_codes(std::span<const uint8_t> packed, uint64_t count) {
  // Starts as zeros, so codes past the end of a short packed buffer stay 0.
  std::vector<int8_t> codes(count);
  for (uint64_t k = 0; k < count && k / 2 < packed.size(); ++k) {
    // Byte 0xF3 gives 3 for the even index and 15 for the odd one; the next step turns 15 into -1.
    const auto nibble = static_cast<int8_t>((packed[k / 2] >> (4 * (k % 2))) & 0xF);
    codes[k] = static_cast<int8_t>(nibble >= 8 ? nibble - 16 : nibble);
  }
  return codes;
}

base::Result<void, base::Report> build_exec_ids(VePassState& state, const npu_ir::GenBranch& gen_branch,
                                                const npu_ir::AugBranch& aug_branch) {
  const uint64_t count = state.frame.words.size();
  // This step runs even when the augmentation replaces its codes, so its errors and stops still
  // apply and a log is still consumed.
  std::vector<int8_t> codes = VL_TRY(std::visit(
      base::Overloaded{
          [&](const npu_ir::gen_branch::WithNone&) -> base::Result<std::vector<int8_t>, base::Report> {
            return std::vector<int8_t>(count, 0);
          },
          [&](const npu_ir::gen_branch::WithBranchDecls& decls) -> base::Result<std::vector<int8_t>, base::Report> {
            return decide_all(state, decls.branch_decls);
          },
          [&](const npu_ir::gen_branch::WithLog&) { return codes_from_log(state, count); },
      },
      static_cast<const npu_ir::GenBranch::variant&>(gen_branch)));
  if (const auto* counted = std::get_if<npu_ir::aug_branch::WithCount>(&aug_branch)) {
    // The length follows from the main shape and the configured slices, not from count; the
    // comparison further down catches a difference.
    codes = VL_TRY(counted_groups(state, counted->group_size));
  } else if (std::holds_alternative<npu_ir::aug_branch::WithValid>(aug_branch)) {
    // Without a valid mask, or past the end of a short one, elements keep code 0; a mask value of
    // 1 gives code 8.
    codes.assign(count, 0);
    if (state.frame.valid) {
      for (uint64_t k = 0; k < count && k < state.frame.valid->size(); ++k)
        codes[k] = (*state.frame.valid)[k] == 1 ? 8 : 0;
    }
  }
  if (codes.size() != count) {
    return base::unexpected(base::Report(fmt::format("invalid input length({} != {})", count, codes.size())));
  }
  state.frame.exec_ids = std::move(codes);
  return {};
}

BranchSelector::BranchSelector(const npu_ir::IdSet& set) {
  // True just for the ValidAlways alternative; a set that happens to contain all the codes is
  // still asked element by element.
  all_ = std::holds_alternative<npu_ir::id_set::ValidAlways>(set);
  // The codes 0, 1, 3 and 7 without and with the group bit 8. The set is asked with 15, while a
  // stored -1 reaches the same entry through the mask in selects.
  constexpr uint8_t kCodes[] = {0, 1, 3, 7, 8, 9, 11, 15};
  // Marks everything as unknown first; the loop then overwrites the eight listed codes, leaving 2
  // for the rest, such as 2 or 5.
  answers_.fill(2);
  for (const uint8_t code : kCodes) answers_[code] = set.contains(static_cast<int8_t>(code)) ? 1 : 0;
}

void BranchSelector::unknown_code() { base::panic_unreachable(); }

}  // namespace npu_executor_common
