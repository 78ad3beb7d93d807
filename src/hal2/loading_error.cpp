/*
 * Renders loader failures as text and builds them from the system loader's last error. The two
 * last_..._error() functions pick the variant with a description when dlerror() has a text and the
 * unknown variant when it has none; format_display() then prints either that text or a fixed
 * sentence.
 */
#include "hal2/loading_error.h"

#include <dlfcn.h>

#include "base/overloaded.h"

namespace hal2 {

fmt::appender format_display(fmt::appender out, const LoadingError& error) {
  namespace e = loading_error;
  struct Text {
    fmt::appender out;
    // The description goes in as an argument, not as the format string, so braces in it are
    // printed as they stand.
    fmt::appender operator()(const e::DlOpen& v) const { return fmt::format_to(out, "{}", v.description); }
    fmt::appender operator()(const e::DlOpenUnknown&) const {
      return fmt::format_to(out, "dlopen failed, but system did not report the error");
    }
    fmt::appender operator()(const e::DlSym& v) const { return fmt::format_to(out, "{}", v.description); }
    fmt::appender operator()(const e::DlSymUnknown&) const {
      return fmt::format_to(out, "dlsym failed, but system did not report the error");
    }
    fmt::appender operator()(const e::DlClose& v) const { return fmt::format_to(out, "{}", v.description); }
    fmt::appender operator()(const e::DlCloseUnknown&) const {
      return fmt::format_to(out, "dlclose failed, but system did not report the error");
    }
    fmt::appender operator()(const e::CreateCString&) const {
      return fmt::format_to(out, "could not create a C string from bytes");
    }
    fmt::appender operator()(const e::CreateCStringWithTrailing&) const {
      return fmt::format_to(out, "could not create a C string from bytes with trailing null");
    }
    fmt::appender operator()(const e::IncompatibleSize&) const {
      return fmt::format_to(out, "requested type cannot possibly work");
    }
  };
  return base::visit_text(error, Text{out});
}

// Call it straight after the failed dlopen, on the same thread: dlerror() clears the error as it
// returns it, and another loader call may replace it. The text is copied into a string because the
// loader owns the returned memory.
LoadingError last_dlopen_error() {
  if (const char* text = ::dlerror()) return loading_error::DlOpen{text};
  return loading_error::DlOpenUnknown{};
}

LoadingError last_dlsym_error() {
  if (const char* text = ::dlerror()) return loading_error::DlSym{text};
  return loading_error::DlSymUnknown{};
}

// The display text of these two variants leaves out the source, so this is where a caller finds
// it.
std::vector<std::string> error_causes(const LoadingError& error) {
  if (const auto* v = std::get_if<loading_error::CreateCString>(&error)) return {v->source};
  if (const auto* v = std::get_if<loading_error::CreateCStringWithTrailing>(&error)) return {v->source};
  return {};
}

}  // namespace hal2
