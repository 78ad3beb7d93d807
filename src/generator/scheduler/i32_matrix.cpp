/*
 * Keeps the values of a row-major array either inside the object or in one heap block, and builds,
 * copies, cuts and widens such arrays. allocate() picks the place from the value count and sets
 * the shape, and its callers then fill the memory through data(). Cutting a block can take over
 * another array's heap memory and widening a single row leaves spare room, so the heap capacity
 * may exceed the value count.
 */
#include "generator/scheduler/i32_matrix.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/panic.h"

namespace generator {

void I32Matrix::allocate(std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t count = rows * cols;
  if (count > kInline) {
    heap_.reset(new std::int32_t[count]);
    heap_capacity_ = count;
  } else {
    // data() uses the heap whenever the pointer is set, so four or fewer values are read from the
    // inline buffer only once the old block is gone.
    heap_.reset();
    heap_capacity_ = 0;
  }
  rows_ = rows;
  cols_ = cols;
}

I32Matrix::I32Matrix(std::uint64_t rows, std::uint64_t cols, std::int32_t fill) {
  allocate(rows, cols);
  std::fill_n(data(), rows * cols, fill);
}

I32Matrix::I32Matrix(std::uint64_t rows, std::uint64_t cols, const std::vector<std::int32_t>& values) {
  if (values.size() != rows * cols) {
    base::panic_assert_eq_failed(std::to_string(values.size()), std::to_string(rows * cols));
  }
  allocate(rows, cols);
  std::ranges::copy(values, data());
}

I32Matrix::I32Matrix(const I32Matrix& other) {
  allocate(other.rows_, other.cols_);
  std::ranges::copy(other.values(), data());
}

I32Matrix& I32Matrix::operator=(const I32Matrix& other) {
  if (this != &other) {
    // The present memory is kept when the value counts match and both sides are inline or both on
    // the heap: a 2 x 3 array takes a 3 x 2 one without allocating.
    if (rows_ * cols_ != other.rows_ * other.cols_ || (other.heap_ == nullptr) != (heap_ == nullptr)) {
      allocate(other.rows_, other.cols_);
    }
    rows_ = other.rows_;
    cols_ = other.cols_;
    std::ranges::copy(other.values(), data());
  }
  return *this;
}

bool operator==(const I32Matrix& a, const I32Matrix& b) {
  return a.rows_ == b.rows_ && a.cols_ == b.cols_ && std::ranges::equal(a.values(), b.values());
}

I32Matrix I32Matrix::block(std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t col_begin,
                           std::uint64_t col_end) const {
  return block(row_begin, row_end, col_begin, col_end, I32Matrix());
}

I32Matrix I32Matrix::copied_block(std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t col_begin,
                                  std::uint64_t col_end, I32Matrix&& storage) const {
  if (row_begin > row_end || row_end > rows_)
    base::panic_index_out_of_bounds(std::to_string(rows_), std::to_string(row_end));
  if (col_begin > col_end || col_end > cols_)
    base::panic_index_out_of_bounds(std::to_string(cols_), std::to_string(col_end));
  I32Matrix out;
  const std::uint64_t rows = row_end - row_begin;
  const std::uint64_t cols = col_end - col_begin;
  // Only capacity decides, so even a one-value block may live on the heap. Storage that is too
  // small keeps its memory and shape.
  if (storage.heap_ && storage.heap_capacity_ >= rows * cols) {
    out.heap_ = std::move(storage.heap_);
    out.heap_capacity_ = std::exchange(storage.heap_capacity_, 0);
    out.rows_ = rows;
    out.cols_ = cols;
    storage.rows_ = 0;
    storage.cols_ = 0;
  } else {
    out.allocate(rows, cols);
  }
  if (rows == 0) return out;
  std::int32_t* to = out.data();
  const std::int32_t* from = data() + row_begin * cols_ + col_begin;
  if (cols == 1) {
    // A column (a decode's new block per row): no copy call per value.
    for (std::uint64_t r = 0; r < rows; ++r) to[r] = from[r * cols_];
    return out;
  }
  for (std::uint64_t r = 0; r < rows; ++r, to += cols) std::copy_n(from + r * cols_, cols, to);
  return out;
}

void I32Matrix::append_cols(const I32Matrix& more) {
  if (rows_ == 0 && cols_ == 0) {
    *this = more;
    return;
  }
  if (more.rows_ != rows_) base::panic_assert_eq_failed(std::to_string(rows_), std::to_string(more.rows_));
  if (rows_ == 1) {
    const std::uint64_t cols = cols_ + more.cols_;
    if (cols > (heap_ ? heap_capacity_ : kInline)) {
      // A full inline row of 4 that gains 1 column gets room for max(5, 8) = 8 values; the ninth
      // column then brings room for 16.
      const std::uint64_t room = std::max(cols, 2 * cols_);
      std::unique_ptr<std::int32_t[]> larger(new std::int32_t[room]);
      std::ranges::copy(row(0), larger.get());
      heap_ = std::move(larger);
      heap_capacity_ = room;
    }
    std::ranges::copy(more.row(0), data() + cols_);
    // Changed last, because the write position above is the old column count.
    cols_ = cols;
    return;
  }
  // With several rows, each row after the first moves to a new offset, so the result is built in a
  // separate array.
  I32Matrix joined;
  joined.allocate(rows_, cols_ + more.cols_);
  for (std::uint64_t r = 0; r < rows_; ++r) {
    const auto tail = std::ranges::copy(row(r), joined.row(r).begin()).out;
    std::ranges::copy(more.row(r), tail);
  }
  *this = std::move(joined);
}

std::string I32Matrix::debug_text() const {
  std::string out = "[";
  for (std::uint64_t r = 0; r < rows_; ++r) {
    out += fmt::format("{}[{}]", r == 0 ? "" : ", ", fmt::join(row(r), ", "));
  }
  return out + "]";
}

}  // namespace generator
