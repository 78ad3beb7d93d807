// Broken invariants stop the operation with a `Panic`: an exception carrying the exact
// fatal text the system prints. It is caught at every task, thread and Python boundary.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace base {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// "explicit panic" when the text is empty, like a bare panic of the system.
[[noreturn]] void panic(std::string message = {});

[[noreturn]] void panic_unwrap_none();
// "called `Result::unwrap()` on an `Err` value: " followed by the error's rendering.
[[noreturn]] void panic_unwrap_err(std::string_view error_rendering);
[[noreturn]] void panic_index_out_of_bounds(std::string_view len, std::string_view index);
[[noreturn]] void panic_divide_by_zero();
[[noreturn]] void panic_remainder_by_zero();
[[noreturn]] void panic_assertion_failed(std::string_view text);
// "assertion `left == right` failed" with an optional message and both renderings.
[[noreturn]] void panic_assert_eq_failed(std::string_view left, std::string_view right, std::string_view message = {});
[[noreturn]] void panic_unreachable(std::string_view detail = {});
[[noreturn]] void panic_not_implemented(std::string_view detail = {});
[[noreturn]] void panic_todo();
[[noreturn]] void panic_no_entry_for_key();
// "attempt to {operation} with overflow", e.g. operation "add", "multiply".
[[noreturn]] void panic_overflow(std::string_view operation);

}  // namespace base
