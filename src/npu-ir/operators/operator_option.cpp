// Renderings and equality of the operator kinds, compiled once (the reader is in
// operator_read.cpp, the printed forms in operator_print.cpp).
#include "npu-ir/operators/operator.h"

#include <algorithm>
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

namespace {

bool before(const std::pair<OperatorIndex, std::size_t>& position, OperatorIndex index) {
  return position.first < index;
}

}  // namespace

void OperatorMap::insert_or_assign(OperatorIndex index, Operator op) {
  // Operators mostly come in ascending index order, each found at the end.
  const auto position = positions_.empty() || positions_.back().first < index
                            ? positions_.end()
                            : std::lower_bound(positions_.begin(), positions_.end(), index, before);
  if (position != positions_.end() && position->first == index) {
    entries_[position->second].second = std::move(op);
    return;
  }
  positions_.emplace(position, index, entries_.size());
  entries_.emplace_back(index, std::move(op));
}

const Operator* OperatorMap::find(OperatorIndex index) const {
  const auto position = std::lower_bound(positions_.begin(), positions_.end(), index, before);
  return position == positions_.end() || position->first != index ? nullptr : &entries_[position->second].second;
}

Operator* OperatorMap::find(OperatorIndex index) { return const_cast<Operator*>(std::as_const(*this).find(index)); }

}  // namespace npu_ir
