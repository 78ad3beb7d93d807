// An owned, row-major two-dimensional array of signed 32-bit values: the token ids and the
// KV-cache block indices that requests carry between the generation tasks and the scheduler.
// Arrays of up to kInline values (a decode's new token, the block a decode reply names) live
// inside the object, so that the requests and replies of a decode step take no heap memory
// for them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace generator {

class I32Matrix {
 public:
  static constexpr std::uint64_t kInline = 4;

  // An empty 0 x 0 array.
  I32Matrix() = default;
  I32Matrix(std::uint64_t rows, std::uint64_t cols, std::int32_t fill = 0);
  // `values` in row-major order; a count other than rows x cols stops.
  I32Matrix(std::uint64_t rows, std::uint64_t cols, const std::vector<std::int32_t>& values);
  I32Matrix(const I32Matrix& other);
  I32Matrix& operator=(const I32Matrix& other);
  // The moved-from array is 0 x 0. Inline: requests and replies move their arrays several
  // times per step.
  I32Matrix(I32Matrix&& other) noexcept
      : rows_(std::exchange(other.rows_, 0)),
        cols_(std::exchange(other.cols_, 0)),
        heap_(std::move(other.heap_)),
        heap_capacity_(std::exchange(other.heap_capacity_, 0)),
        inline_(other.inline_) {}
  I32Matrix& operator=(I32Matrix&& other) noexcept {
    if (this != &other) {
      rows_ = std::exchange(other.rows_, 0);
      cols_ = std::exchange(other.cols_, 0);
      heap_ = std::move(other.heap_);
      heap_capacity_ = std::exchange(other.heap_capacity_, 0);
      inline_ = other.inline_;
    }
    return *this;
  }
  ~I32Matrix() = default;

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  // The values the array's heap memory holds (0 for an array held inline).
  std::uint64_t heap_capacity() const noexcept { return heap_capacity_; }
  bool empty() const noexcept { return rows_ * cols_ == 0; }

  std::int32_t& at(std::uint64_t row, std::uint64_t col) { return data()[row * cols_ + col]; }
  std::int32_t at(std::uint64_t row, std::uint64_t col) const { return data()[row * cols_ + col]; }
  std::span<const std::int32_t> row(std::uint64_t row) const { return {data() + row * cols_, cols_}; }
  std::span<std::int32_t> row(std::uint64_t row) { return {data() + row * cols_, cols_}; }
  // Every value in row-major order.
  std::span<const std::int32_t> values() const noexcept { return {data(), rows_ * cols_}; }
  std::vector<std::int32_t> to_vector() const { return {values().begin(), values().end()}; }

  // Rows [row_begin, row_end) and columns [col_begin, col_end), copied; a range outside the
  // array stops.
  I32Matrix block(std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t col_begin, std::uint64_t col_end) const;
  // The same block, written into the heap memory of `storage` when that holds room for it (the
  // block then keeps that memory, which may be larger than its values, and `storage` is left
  // empty), else into memory of its own.
  // Inline for one value into heap memory (a decode reply's new block): a step cuts one per
  // sample.
  I32Matrix block(std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t col_begin, std::uint64_t col_end,
                  I32Matrix&& storage) const {
    if (row_end == row_begin + 1 && row_end <= rows_ && row_end > row_begin && col_end == col_begin + 1 &&
        col_end <= cols_ && col_end > col_begin && storage.heap_ && storage.heap_capacity_ >= 1) [[likely]] {
      I32Matrix out;
      out.heap_ = std::move(storage.heap_);
      out.heap_capacity_ = std::exchange(storage.heap_capacity_, 0);
      out.rows_ = 1;
      out.cols_ = 1;
      storage.rows_ = 0;
      storage.cols_ = 0;
      out.heap_[0] = data()[row_begin * cols_ + col_begin];
      return out;
    }
    return copied_block(row_begin, row_end, col_begin, col_end, std::move(storage));
  }
  // `more`'s columns after this array's; a different row count stops (an empty array takes
  // the other's rows). A single row keeps room to grow: a sample's block list, which takes a
  // column per token, is copied once per doubling instead of at every token.
  void append_cols(const I32Matrix& more);

  // "[[1, 2], [3, 4]]".
  std::string debug_text() const;

  friend bool operator==(const I32Matrix& a, const I32Matrix& b);

 private:
  // block() for every case.
  I32Matrix copied_block(std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t col_begin, std::uint64_t col_end,
                         I32Matrix&& storage) const;
  // Room for rows x cols values, their contents unset.
  void allocate(std::uint64_t rows, std::uint64_t cols);
  std::int32_t* data() noexcept { return heap_ ? heap_.get() : inline_.data(); }
  const std::int32_t* data() const noexcept { return heap_ ? heap_.get() : inline_.data(); }

  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  // Set for more than kInline values, and for a block written into another array's memory or a
  // single row grown in place: room for heap_capacity_ values, at least rows x cols.
  std::unique_ptr<std::int32_t[]> heap_;
  std::uint64_t heap_capacity_ = 0;
  std::array<std::int32_t, kInline> inline_{};
};

}  // namespace generator
