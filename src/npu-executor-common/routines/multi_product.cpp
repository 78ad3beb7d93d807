#include "npu-executor-common/routines/multi_product.h"

#include <algorithm>
#include <utility>

namespace npu_executor_common {

MultiProduct::MultiProduct(std::vector<IndexRange> ranges) : ranges_(std::move(ranges)) {
  current_.reserve(ranges_.size());
  for (const IndexRange& range : ranges_) current_.push_back(range.begin);
}

std::optional<std::span<const uint64_t>> MultiProduct::advance() {
  if (state_ == State::Done) return std::nullopt;
  if (state_ == State::NotStarted) {
    const bool empty = std::ranges::any_of(ranges_, [](const IndexRange& range) { return range.begin >= range.end; });
    state_ = empty ? State::Done : State::Running;
    if (empty) return std::nullopt;
    return std::span<const uint64_t>(current_);
  }
  for (std::size_t i = ranges_.size(); i-- > 0;) {
    if (current_[i] + 1 < ranges_[i].end) {
      ++current_[i];
      return std::span<const uint64_t>(current_);
    }
    current_[i] = ranges_[i].begin;
  }
  state_ = State::Done;
  return std::nullopt;
}

}  // namespace npu_executor_common
