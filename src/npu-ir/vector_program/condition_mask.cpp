/*
 * Evaluates a comparison with a constant over a strided view and collects one mask byte per
 * element. The kind of constant selects how each word's bits are reinterpreted, and for_each_word
 * supplies the words, reading straight through memory when the layout is dense and stepping by
 * strides otherwise.
 */
#include "npu-ir/vector_program/condition_mask.h"

#include <fmt/format.h>

#include <bit>
#include <functional>
#include <numeric>
#include <variant>

#include "vector-ops-common/alu_compare.h"

namespace npu_ir {

namespace {

// Strides of axes of length 1 are ignored, since they never move the position: lengths 2, 1, 3
// with strides 3, 99, 1 are dense. A view without axes is dense too and has one element.
bool is_row_major(const WordView& view) {
  int64_t expected = 1;
  for (size_t axis = view.lengths.size(); axis-- > 0;) {
    if (view.lengths[axis] > 1 && view.strides[axis] != expected) return false;
    expected *= static_cast<int64_t>(view.lengths[axis]);
  }
  return true;
}

size_t element_count(const WordView& view) {
  return std::accumulate(view.lengths.begin(), view.lengths.end(), size_t{1}, std::multiplies<size_t>());
}

// Calls `visit` with each of the `count` words of the view in row-major order.
template <class Visit>
void for_each_word(const WordView& view, size_t count, Visit visit) {
  if (is_row_major(view)) {
    for (size_t i = 0; i < count; ++i) visit(view.origin[i]);
    return;
  }
  std::vector<size_t> index(view.lengths.size(), 0);
  const uint32_t* word = view.origin;
  for (size_t done = 0; done < count; ++done) {
    visit(*word);
    // Advances like an odometer: an axis that reaches its length is rewound by its whole extent,
    // and the carry goes to the next outer axis.
    for (size_t axis = index.size(); axis-- > 0;) {
      word += view.strides[axis];
      if (++index[axis] < view.lengths[axis]) break;
      word -= view.strides[axis] * static_cast<int64_t>(view.lengths[axis]);
      index[axis] = 0;
    }
  }
}

}  // namespace

base::Result<std::vector<uint8_t>, base::Report> condition_mask(const WordView& lhs, const Condition& condition) {
  const size_t count = element_count(lhs);
  std::vector<uint8_t> mask;
  // An empty view returns here, before its origin is read and before the kind of rhs is looked at,
  // so even a tensor rhs gives an empty mask without an error.
  if (count == 0) return mask;
  mask.reserve(count);
  if (const auto* constant = std::get_if<vector_operand::ConstFloat>(&condition.rhs)) {
    for_each_word(lhs, count, [&](uint32_t word) {
      mask.push_back(vector_ops_common::compare_f(condition.op, std::bit_cast<float>(word), constant->inner));
    });
  } else if (const auto* integer = std::get_if<vector_operand::ConstInt>(&condition.rhs)) {
    for_each_word(lhs, count, [&](uint32_t word) {
      mask.push_back(vector_ops_common::compare_i(condition.op, std::bit_cast<int32_t>(word), integer->value));
    });
  } else {
    return base::unexpected(
        base::Report(fmt::format("condition ({}) compares with a tensor, not a constant", condition)));
  }
  return mask;
}

}  // namespace npu_ir
