/*
 * Writes the message of an AlignError by visiting the alternative it holds, with one overload for
 * each error type.
 */
#include "npu-config/align_error.h"

#include "base/overloaded.h"

namespace npu_config {

fmt::appender format_display(fmt::appender out, const AlignError& error) {
  // Carries the output position, since the call operators receive only the error. A required value
  // of 32 prints "32 alignment is required."
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const align_error::OutOfRange& e) const {
      return fmt::format_to(out, "{} is out of range.", e.value);
    }
    fmt::appender operator()(const align_error::ApplyError&) const {
      return fmt::format_to(out, "interal application failed.");
    }
    fmt::appender operator()(const align_error::AlignmentError& e) const {
      return fmt::format_to(out, "{} alignment is required.", e.required);
    }
    fmt::appender operator()(const align_error::TryFromError&) const { return fmt::format_to(out, "TryFromError"); }
  };
  return base::visit_text(error, Text{out});
}

}  // namespace npu_config
