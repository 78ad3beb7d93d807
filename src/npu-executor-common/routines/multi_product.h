// Every combination of one value from each of several half-open ranges, in odometer order
// (the last range fastest): over [0, 2) and [5, 7) the combinations [0, 5], [0, 6], [1, 5],
// [1, 6]. A range without values gives no combination at all; no ranges give one empty
// combination.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace npu_executor_common {

struct IndexRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

class MultiProduct {
 public:
  explicit MultiProduct(std::vector<IndexRange> ranges);

  // The next combination, one value per range, valid until the following call; none after
  // the last, for good.
  std::optional<std::span<const uint64_t>> next() {
    if (state_ == State::Running && !ranges_.empty() && current_.back() + 1 < ranges_.back().end) {
      ++current_.back();
      return std::span<const uint64_t>(current_);
    }
    return advance();
  }

 private:
  enum class State : uint8_t { NotStarted, Running, Done };

  // The first combination, or a step that carries into an earlier range.
  std::optional<std::span<const uint64_t>> advance();

  std::vector<IndexRange> ranges_;
  std::vector<uint64_t> current_;
  State state_ = State::NotStarted;
};

}  // namespace npu_executor_common
