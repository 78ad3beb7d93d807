// The sparse-axis record held by a SparseLabelStride axis tag: the symbol naming the sparse
// axis, its valid length and its own stride. Printed as the symbol, then "/" and the stride
// when the stride is not 1 (the valid length is never printed).
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "base/reflect.h"
#include "base/word_hash.h"

namespace npu_ir_common {

struct SparseAxisSymbol {
  std::string inner;
  friend auto operator<=>(const SparseAxisSymbol&, const SparseAxisSymbol&) = default;
};
VL_RECORD(SparseAxisSymbol, "SparseAxisSymbol", inner)

struct SparseAxis {
  SparseAxisSymbol symbol;
  uint64_t valid_length = 0;
  uint64_t stride = 0;

  friend auto operator<=>(const SparseAxis&, const SparseAxis&) = default;

  friend fmt::appender format_display(fmt::appender out, const SparseAxis& axis) {
    out = fmt::format_to(out, "{}", axis.symbol.inner);
    return axis.stride == 1 ? out : fmt::format_to(out, "/{}", axis.stride);
  }

  friend void hash_into(base::WordHasher& hasher, const SparseAxis& axis) {
    hasher.write_text(axis.symbol.inner);
    hasher.write_word(axis.valid_length);
    hasher.write_word(axis.stride);
  }
};
VL_RECORD(SparseAxis, "SparseAxis", symbol, valid_length, stride)

}  // namespace npu_ir_common
