#include "generator/scheduler/i32_matrix.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/panic.h"

namespace generator {

I32Matrix::I32Matrix(std::uint64_t rows, std::uint64_t cols, std::vector<std::int32_t> values)
    : rows_(rows), cols_(cols), values_(std::move(values)) {
  if (values_.size() != rows * cols) {
    base::panic_assert_eq_failed(std::to_string(values_.size()), std::to_string(rows * cols));
  }
}

I32Matrix I32Matrix::block(std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t col_begin,
                           std::uint64_t col_end) const {
  if (row_begin > row_end || row_end > rows_) base::panic_index_out_of_bounds(std::to_string(rows_), std::to_string(row_end));
  if (col_begin > col_end || col_end > cols_) base::panic_index_out_of_bounds(std::to_string(cols_), std::to_string(col_end));
  I32Matrix out(row_end - row_begin, col_end - col_begin);
  for (std::uint64_t r = row_begin; r < row_end; ++r) {
    const auto source = row(r).subspan(col_begin, col_end - col_begin);
    std::ranges::copy(source, out.row(r - row_begin).begin());
  }
  return out;
}

void I32Matrix::append_cols(const I32Matrix& more) {
  if (rows_ == 0 && cols_ == 0) {
    *this = more;
    return;
  }
  if (more.rows_ != rows_) base::panic_assert_eq_failed(std::to_string(rows_), std::to_string(more.rows_));
  std::vector<std::int32_t> joined;
  joined.reserve(rows_ * (cols_ + more.cols_));
  for (std::uint64_t r = 0; r < rows_; ++r) {
    joined.insert(joined.end(), row(r).begin(), row(r).end());
    joined.insert(joined.end(), more.row(r).begin(), more.row(r).end());
  }
  cols_ += more.cols_;
  values_ = std::move(joined);
}

std::string I32Matrix::debug_text() const {
  std::string out = "[";
  for (std::uint64_t r = 0; r < rows_; ++r) {
    out += fmt::format("{}[{}]", r == 0 ? "" : ", ", fmt::join(row(r), ", "));
  }
  return out + "]";
}

}  // namespace generator
