// Renderings and equality of the operator kinds, compiled once (the reader is in
// operator_read.cpp, the printed forms in operator_print.cpp).
#include "npu-ir/operators/operator.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/debug.h"
#include "base/out_of_line_define.h"

namespace npu_ir {

OperatorOption::OperatorOption() = default;

namespace op {
NPU_IR_OPERATORS(NPU_IR_ATEN_PAYLOAD_EQUALITY)
}  // namespace op

bool operator==(const OperatorOption& a, const OperatorOption& b) {
  return base::out_of_line_detail::equal_by_rules(a, b);
}

bool debug_fmt(base::DebugWriter& writer, const OperatorOption& option) {
  return base::render_by_rules(writer, option);
}

std::string_view OperatorOption::name() const noexcept {
  return base::reflect::kEnumerators<OperatorKind>[index()].name;
}

void OperatorMap::insert_or_assign(OperatorIndex index, Operator op) {
  const auto [position, added] = positions_.try_emplace(index, entries_.size());
  if (added) {
    entries_.emplace_back(index, std::move(op));
  } else {
    entries_[position->second].second = std::move(op);
  }
}

const Operator* OperatorMap::find(OperatorIndex index) const {
  const auto position = positions_.find(index);
  return position == positions_.end() ? nullptr : &entries_[position->second].second;
}

Operator* OperatorMap::find(OperatorIndex index) { return const_cast<Operator*>(std::as_const(*this).find(index)); }

}  // namespace npu_ir
