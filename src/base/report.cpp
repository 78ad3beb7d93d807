#include "base/report.h"

#include <fmt/format.h>

#include "base/debug_writer.h"

namespace base {

Report&& Report::context(std::string message) && {
  context(std::move(message));
  return std::move(*this);
}

Report& Report::context(std::string message) & {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return *this;
}

namespace {

// Writes `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

std::string Report::long_form() const {
  std::string out = message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    const bool numbered = causes_.size() > 1;
    for (size_t i = 0; i < causes_.size(); ++i) {
      out += '\n';
      if (numbered) {
        out += fmt::format("{:>4}: ", i);
        append_indented(out, causes_[i], "      ");
      } else {
        out += "    ";
        append_indented(out, causes_[i], "    ");
      }
    }
  }
  out += "\n\nLocation:\n    ";
  out += location_.file_name();
  out += fmt::format(":{}:{}", location_.line(), location_.column());
  return out;
}

bool debug_fmt(DebugWriter& writer, const Report& report) { return writer.write(report.long_form()); }

Report condition_failed(std::string_view expression_text, std::source_location location) {
  return Report(fmt::format("Condition failed: `{}`", expression_text), location);
}

}  // namespace base
