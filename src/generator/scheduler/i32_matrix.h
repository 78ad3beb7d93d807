// An owned, row-major two-dimensional array of signed 32-bit values: the token ids and the
// KV-cache block indices that requests carry between the generation tasks and the scheduler.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace generator {

class I32Matrix {
 public:
  // An empty 0 x 0 array.
  I32Matrix() = default;
  I32Matrix(std::uint64_t rows, std::uint64_t cols, std::int32_t fill = 0)
      : rows_(rows), cols_(cols), values_(rows * cols, fill) {}
  // `values` in row-major order; a count other than rows x cols stops.
  I32Matrix(std::uint64_t rows, std::uint64_t cols, std::vector<std::int32_t> values);

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  bool empty() const noexcept { return values_.empty(); }

  std::int32_t& at(std::uint64_t row, std::uint64_t col) { return values_[row * cols_ + col]; }
  std::int32_t at(std::uint64_t row, std::uint64_t col) const { return values_[row * cols_ + col]; }
  std::span<const std::int32_t> row(std::uint64_t row) const { return {values_.data() + row * cols_, cols_}; }
  std::span<std::int32_t> row(std::uint64_t row) { return {values_.data() + row * cols_, cols_}; }
  const std::vector<std::int32_t>& values() const noexcept { return values_; }

  // Rows [row_begin, row_end) and columns [col_begin, col_end), copied; a range outside the
  // array stops.
  I32Matrix block(std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t col_begin, std::uint64_t col_end) const;
  // `more`'s columns after this array's; a different row count stops (an empty array takes
  // the other's rows).
  void append_cols(const I32Matrix& more);

  // "[[1, 2], [3, 4]]".
  std::string debug_text() const;

  friend bool operator==(const I32Matrix&, const I32Matrix&) = default;

 private:
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  std::vector<std::int32_t> values_;
};

}  // namespace generator
