// Short builders of axis tags for the tests.
#pragma once

#include <ostream>
#include <string>

#include "npu-ir-common/axis/axis_tag.h"

namespace npu_ir_common {

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of AxisTag,
// not in tag_test.
inline void PrintTo(const AxisTag& tag, std::ostream* out) { *out << fmt::format("{}", tag); }

namespace tag_test {

inline AxisTag None() { return NoneTag{}; }
inline AxisTag Broadcast() { return BroadcastTag{}; }
inline AxisTag Dummy() { return DummyTag{}; }
inline AxisTag L(std::string text) { return AxisTag::new_label(text); }
inline AxisTag LS(std::string text, uint64_t stride) {
  return AxisTag::label_stride(AxisTagLabel::owned(text), stride);
}
inline AxisTag Sym(std::string text, SymExpr stride) {
  return AxisTag::label_symbolic_stride(AxisTagLabel::owned(text), std::move(stride));
}
// Three numbers of the same type follow one another, so a swap compiles silently: valid_length and
// sparse_stride describe the sparse axis, while the last one is the stride of the label.
inline AxisTag Sparse(std::string symbol, uint64_t valid_length, uint64_t sparse_stride, std::string label,
                      uint64_t stride) {
  return AxisTag::sparse_label_stride(SparseAxis{{std::move(symbol)}, valid_length, sparse_stride},
                                      AxisTagLabel::owned(std::move(label)), stride);
}

}  // namespace tag_test
}  // namespace npu_ir_common
