#include "base/panic.h"

#include <fmt/format.h>

namespace base {

void panic(std::string message) {
  if (message.empty()) message = "explicit panic";
  throw Panic(std::move(message));
}

void panic_unwrap_none() { throw Panic("called `Option::unwrap()` on a `None` value"); }

void panic_unwrap_err(std::string_view error_rendering) {
  throw Panic(fmt::format("called `Result::unwrap()` on an `Err` value: {}", error_rendering));
}

void panic_index_out_of_bounds(std::string_view len, std::string_view index) {
  throw Panic(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

void panic_divide_by_zero() { throw Panic("attempt to divide by zero"); }

void panic_remainder_by_zero() { throw Panic("attempt to calculate the remainder with a divisor of zero"); }

void panic_assertion_failed(std::string_view text) { throw Panic(fmt::format("assertion failed: {}", text)); }

void panic_assert_eq_failed(std::string_view left, std::string_view right, std::string_view message) {
  if (message.empty()) {
    throw Panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
  }
  throw Panic(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, left, right));
}

void panic_unreachable(std::string_view detail) {
  if (detail.empty()) throw Panic("internal error: entered unreachable code");
  throw Panic(fmt::format("internal error: entered unreachable code: {}", detail));
}

void panic_not_implemented(std::string_view detail) {
  if (detail.empty()) throw Panic("not implemented");
  throw Panic(fmt::format("not implemented: {}", detail));
}

void panic_todo() { throw Panic("not yet implemented"); }

void panic_no_entry_for_key() { throw Panic("no entry found for key"); }

void panic_overflow(std::string_view operation) { throw Panic(fmt::format("attempt to {} with overflow", operation)); }

}  // namespace base
