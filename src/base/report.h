// The general error report: a message, the chain of underlying causes, and the place of
// creation. Display is the message; the long form (also the report's diagnostic rendering)
// is the message, then "Caused by:" with the chain, then "Location:".
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/displayable.h"
#include "base/result.h"

namespace base {

class Report {
 public:
  explicit Report(std::string message, std::source_location location = std::source_location::current())
      : message_(std::move(message)), location_(location) {}

  // Carries an error value with a display text (a component's error enumeration); a
  // described type without one does not convert. Neither does the wrapper through which the
  // renderer looks for a type's own hook: where this type's hook is visible, asking whether
  // another type has one would otherwise ask the same of the wrapper, without end.
  template <class E>
    requires(!std::convertible_to<E, std::string> && !std::same_as<E, Report> &&
             !is_specialization<E, debug_detail::Exactly> && ReportSource<E>)
  Report(const E& error, std::source_location location = std::source_location::current())
      : Report(fmt::format("{}", error), location) {}

  // Adds a context message: it becomes the message, the former message the first cause.
  Report&& context(std::string message) &&;
  Report& context(std::string message) &;

  const std::string& message() const noexcept { return message_; }
  // Underlying causes, outermost first.
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const std::source_location& location() const noexcept { return location_; }

  std::string long_form() const;

  friend fmt::appender format_display(fmt::appender out, const Report& report) {
    return fmt::format_to(out, "{}", report.message_);
  }
  // A report renders as its long form.
  friend bool debug_fmt(DebugWriter& writer, const Report& report);

  friend bool operator==(const Report& a, const Report& b) {
    return a.message_ == b.message_ && a.causes_ == b.causes_;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::source_location location_;
};

// The error of a failed check: "Condition failed: `<expression text>`", where the text is
// the system's own quote of the checked expression, given by the caller.
Report condition_failed(std::string_view expression_text,
                        std::source_location location = std::source_location::current());

// Wraps the error of a Result into a Report with a context message.
template <class T, class E>
Result<T, Report> with_context(Result<T, E>&& result, std::string message,
                               std::source_location location = std::source_location::current()) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  if constexpr (std::same_as<E, Report>) {
    return unexpected(std::move(result).error().context(std::move(message)));
  } else {
    return unexpected(Report(result.error(), location).context(std::move(message)));
  }
}

}  // namespace base

// Returns `Condition failed: `<text>`` from the enclosing function unless the condition holds.
#define VL_ENSURE(condition, expression_text)                               \
  do {                                                                      \
    if (!(condition)) [[unlikely]]                                          \
      return ::base::unexpected(::base::condition_failed(expression_text)); \
  } while (false)
