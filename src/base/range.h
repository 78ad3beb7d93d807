// A half-open range of integers, `start..end`.
#pragma once

namespace base {

template <class T>
struct Range {
  T start{};
  T end{};

  constexpr bool empty() const { return !(start < end); }
  constexpr bool contains(const T& value) const { return start <= value && value < end; }
  friend constexpr bool operator==(const Range&, const Range&) = default;
};

}  // namespace base
