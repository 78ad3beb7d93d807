// The products an einsum folds for one output element: the next element offset of each
// operand, taken from that operand's offset walk, the two elements read and multiplied by the
// einsum's term rule (vod-izodo's FoldedProduct): an f32 product is +0.0 when either factor is
// +-0 (so 0 x inf and 0 x NaN are +0.0), an i32 product keeps the low 32 bits. The terms end
// with the shorter walk; the left one is asked first.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "vod-izodo/einsum_contractions.h"
#include "vod-izodo/indexer.h"

namespace npu_executor_common {

template <class T>
  requires std::same_as<T, float> || std::same_as<T, int32_t>
class EinsumProductTerms {
 public:
  // `lhs` and `rhs` point at each operand's element at offset 0 of its walk.
  EinsumProductTerms(vod_izodo::BoxedOffsets lhs_offsets, const T* lhs, vod_izodo::BoxedOffsets rhs_offsets,
                     const T* rhs)
      : lhs_offsets_(std::move(lhs_offsets)), rhs_offsets_(std::move(rhs_offsets)), lhs_(lhs), rhs_(rhs) {}

  std::optional<T> next() {
    const std::optional<ptrdiff_t> a = lhs_offsets_->next();
    if (!a) return std::nullopt;
    const std::optional<ptrdiff_t> b = rhs_offsets_->next();
    if (!b) return std::nullopt;
    if constexpr (std::is_same_v<T, float>) {
      return kRule.product(lhs_[*a], rhs_[*b]);
    } else {
      return static_cast<int32_t>(kRule.product(static_cast<uint32_t>(lhs_[*a]), static_cast<uint32_t>(rhs_[*b])));
    }
  }

 private:
  static constexpr vod_izodo::FoldedProduct<T, vod_izodo::ReduceMode::Add> kRule{};

  vod_izodo::BoxedOffsets lhs_offsets_;
  vod_izodo::BoxedOffsets rhs_offsets_;
  const T* lhs_;
  const T* rhs_;
};

}  // namespace npu_executor_common
