/*
 * Supplies the operations of TensorUnits that need TensorUnit as a complete type, which
 * tensor_units.h only forward-declares. Equality, debug output and JSON reading all hand over to
 * the vector of passes, so a failed element read comes back as the list's error.
 */
#include "npu-ir/tu_commands/tensor_unit.h"

#include <utility>

#include "base/out_of_line_define.h"
#include "npu-ir/tu_commands/tensor_units.h"

namespace npu_ir {

VL_OUT_OF_LINE_DEFINE(TensorUnit)

TensorUnits::TensorUnits() = default;
TensorUnits::TensorUnits(std::vector<TensorUnit> units) : units_(std::move(units)) {}
VL_OUT_OF_LINE_SPECIAL_MEMBERS_DEFINE(TensorUnits)

bool operator==(const TensorUnits& a, const TensorUnits& b) { return a.units_ == b.units_; }

bool debug_fmt(base::DebugWriter& writer, const TensorUnits& units) { return base::render_debug(writer, units.units_); }

base::Result<TensorUnits, base::json::ReadError> read_json(const base::json::Value& value,
                                                           base::json::Tag<TensorUnits>) {
  return TensorUnits(VL_TRY(base::json::read<std::vector<TensorUnit>>(value)));
}

}  // namespace npu_ir
