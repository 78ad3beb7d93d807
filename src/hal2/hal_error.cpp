#include "hal2/hal_error.h"

#include "base/overloaded.h"

namespace hal2 {

namespace {

// Linux defines the numbers 1 to 133; the two gaps among them have no name either.
bool known_errno(int32_t code) { return code >= 1 && code <= 133 && base::os_error_name(code).has_value(); }

fmt::appender format_errno(fmt::appender out, const hal_error::Errno& error) {
  if (!known_errno(error.code)) return fmt::format_to(out, "UnknownErrno: Unknown errno");
  return fmt::format_to(out, "{}: {}", *base::os_error_name(error.code), *base::os_error_description(error.code));
}

}  // namespace

namespace hal_error {

bool debug_fmt(base::DebugWriter& writer, const Buf& buf) {
  return writer.tuple("Buf").value([&](base::DebugWriter& w) { return base::render_debug(w, buf.error); }).finish();
}

bool debug_fmt(base::DebugWriter& writer, const Errno& error) {
  const std::string_view name = known_errno(error.code) ? *base::os_error_name(error.code) : "UnknownErrno";
  return writer.tuple("Errno").value([&](base::DebugWriter& w) { return w.write(name); }).finish();
}

}  // namespace hal_error

fmt::appender format_display(fmt::appender out, const HalError& error) {
  namespace e = hal_error;
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const e::Buf& v) const { return fmt::format_to(out, "{}", v.error); }
    fmt::appender operator()(const e::Io& v) const { return fmt::format_to(out, "{}", v.error); }
    fmt::appender operator()(const e::Loading& v) const { return fmt::format_to(out, "{}", v.error); }
    fmt::appender operator()(const e::Library& v) const { return fmt::format_to(out, "{}", v.status); }
    fmt::appender operator()(const e::Errno& v) const { return format_errno(out, v); }
    fmt::appender operator()(const e::Peer& v) const { return fmt::format_to(out, "invalid peer: {}", v.text); }
    fmt::appender operator()(const e::MemoryFusion& v) const {
      return fmt::format_to(out, "invalid memory fusion: {}", v.text);
    }
    fmt::appender operator()(const e::Open& v) const { return fmt::format_to(out, "invalid open: {}", v.text); }
    fmt::appender operator()(const e::OpenAttempt& v) const {
      fmt::appender text = fmt::format_to(out, "failed to open any NPU: \n");
      for (const OpenAttemptError& attempt : v.errors.attempts) {
        if (attempt.internal) {
          text = fmt::format_to(text, "- {} (internal): You can ignore this if you are not in VelmoraAI\n",
                                attempt.variant);
        } else {
          text = fmt::format_to(text, "- {}: {}\n", attempt.variant, attempt.message);
        }
      }
      return text;
    }
  };
  return base::visit_text(error, Text{out});
}

std::vector<std::string> error_causes(const HalError& error) {
  if (const auto* buf = std::get_if<hal_error::Buf>(&error)) return {fmt::format("{}", buf->error)};
  if (const auto* loading = std::get_if<hal_error::Loading>(&error)) return error_causes(loading->error);
  return {};
}

base::Result<void, HalError> check_native_status(uint32_t status) {
  if (status == 0) return {};
  if (const auto known = pert_status_from_code(status)) return base::unexpected(HalError(*known));
  return base::unexpected(
      HalError(base::IoError(base::IoErrorKind::Other, fmt::format("Unexpected native error: {}", status))));
}

}  // namespace hal2
