/*
 * Branch ids and lane codes are converted into each other here, and id sets are tested against
 * such codes. branch_code goes from id to code through a table, while IdSet::contains goes back
 * through branch_id_of, so the table and that switch must change together. The rest prints
 * operands, id sets and whole branches, the branch form being built from the forms of its parts.
 */
#include "npu-ir/ve_pass/pass_branch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "base/debug.h"
#include "base/overloaded.h"
#include "base/panic.h"

namespace npu_ir {

namespace {

// Branch codes by branch id (thermometer codes; id 4 sets the group bit too).
constexpr std::array<BranchCode, 5> kBranchCodes = {0, 1, 3, 7, -1};

// The branch id of the low four bits of a code, group bit ignored; none for a code that no
// branch id and group bit give.
std::optional<uint64_t> branch_id_of(BranchCode code) {
  // The cast and mask reduce -1 to 15. Codes 0, 1 and 3 pair with 8, 9 and 11, which add the group
  // bit: 11 is 0b1011, id 2 with the bit set. 7 and 15 are no such pair, because 15 is taken by id
  // 4. Patterns such as 2 (0b0010) are not thermometer codes and give none.
  switch (static_cast<uint8_t>(code) & 0x0F) {
    case 0:
    case 8: return 0;
    case 1:
    case 9: return 1;
    case 3:
    case 11: return 2;
    case 7: return 3;
    case 15: return 4;
    default: return std::nullopt;
  }
}

}  // namespace

base::Result<BranchCode, base::Report> branch_code(BranchId id) {
  // The check guards the unchecked table index below it.
  if (id.value >= kBranchCodes.size()) return base::unexpected(base::Report("invalid branch id"));
  return kBranchCodes[id.value];
}

std::optional<uint8_t> IdSet::bitmap() const {
  if (const auto* set = std::get_if<id_set::ValidBitmap>(this)) return set->bitmap;
  return std::nullopt;
}

// Only the ValidBranch case decodes the code, so the other sets accept any byte without a panic.
// In the ValidGroup case code 9 gives group 1 and code 3 group 0; -1 counts as group 1, and a
// group id above 1 matches no code.
bool IdSet::contains(BranchCode code) const {
  return std::visit(
      base::Overloaded{
          [&](const id_set::ValidBranch& set) {
            const std::optional<uint64_t> id = branch_id_of(code);
            if (!id) base::panic_unreachable();
            // An empty id list selects no lane.
            return std::ranges::find(set.ids, BranchId{*id}) != set.ids.end();
          },
          [&](const id_set::ValidGroup& set) { return set.id.value == ((static_cast<uint8_t>(code) >> 3) & 1U); },
          [](const id_set::ValidBitmap&) { return false; },
          [](const id_set::ValidAlways&) { return true; },
      },
      static_cast<const variant&>(*this));
}

// An absent operand is a success holding no value, so callers must check the result and then the
// optional. A failed as_f32 is passed on as the error.
base::Result<std::optional<float>, base::Report> VePassBranch::operand2_f32() const {
  if (!operand2) return std::optional<float>{};
  return std::optional<float>{VL_TRY(operand2->as_f32())};
}

fmt::appender format_display(fmt::appender out, const VeRhsId& id) {
  return std::visit(
      base::Overloaded{
          [&](const ve_rhs_id::Vrf& vrf) { return fmt::format_to(out, "VrfId({})", vrf.id.value); },
          [&](const ve_rhs_id::Vacc& vacc) {
            return fmt::format_to(out, "VaccId({}, {})", vacc.id.value, vacc.row_id.value);
          },
          [&](const ve_rhs_id::BrLog& log) { return fmt::format_to(out, "BrLogId{}", log.id.value); },
          [&](const ve_rhs_id::ScalarRegSram& sram) { return fmt::format_to(out, "ScalarSramId({})", sram.id.value); },
      },
      static_cast<const VeRhsId::variant&>(id));
}

fmt::appender format_display(fmt::appender out, const BranchOperand& operand) {
  return std::visit(base::Overloaded{
                        [&](const branch_operand::Const& constant) { return fmt::format_to(out, "{}", constant.v); },
                        [&](const branch_operand::Cached& cached) {
                          out = fmt::format_to(out, "Cached");
                          if (cached.write_cache_filter)
                            out = fmt::format_to(out, "(G{})", cached.write_cache_filter->value);
                          return out;
                        },
                        [&](const branch_operand::Load& load) {
                          // The source is printed in its debug form, giving "LoadVacc { id:
                          // VaccId(1), row_id: RowId(2) }", and not in the shorter display form
                          // "VaccId(1, 2)" defined above.
                          out = fmt::format_to(out, "Load{:?}", load.id);
                          if (load.reshape_as) out = fmt::format_to(out, "({})", *load.reshape_as);
                          return out;
                        },
                    },
                    static_cast<const BranchOperand::variant&>(operand));
}

fmt::appender format_display(fmt::appender out, const IdSet& set) {
  return std::visit(base::Overloaded{
                        [&](const id_set::ValidBranch& branch) {
                          for (std::size_t i = 0; i < branch.ids.size(); ++i)
                            out = fmt::format_to(out, "{}{}", i == 0 ? "" : ",", branch.ids[i].value);
                          return out;
                        },
                        [&](const id_set::ValidGroup& group) { return fmt::format_to(out, "G{}", group.id.value); },
                        [&](const id_set::ValidBitmap& bitmap) { return fmt::format_to(out, "{:#b}", bitmap.bitmap); },
                        [&](const id_set::ValidAlways&) { return fmt::format_to(out, "true"); },
                    },
                    static_cast<const IdSet::variant&>(set));
}

// Absent operands leave no placeholder; with neither present the text ends after the bracketed id
// set and a space.
fmt::appender format_display(fmt::appender out, const VePassBranch& branch) {
  out = fmt::format_to(out, "[{}] ", branch.valid_branch_ids);
  if (branch.operand) out = fmt::format_to(out, "%r={}", *branch.operand);
  if (branch.operand2) out = fmt::format_to(out, ",{}", *branch.operand2);
  return out;
}

}  // namespace npu_ir
