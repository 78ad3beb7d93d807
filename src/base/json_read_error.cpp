/*
 * Writes a ReadError as display text and defines the out-of-line parts of the class.
 * format_display visits the variant with DisplayText, whose overloads for the two list kinds go
 * through format_entries; that calls format_display again for the error of each entry, so the
 * recursion is as deep as the error is nested. All text goes straight into the caller's buffer
 * through the appender that one step returns and the next continues from.
 */
#include "base/json_read_error.h"

#include <fmt/format.h>

#include <string_view>

#include "base/debug.h"
#include "base/overloaded.h"

namespace base::json {

namespace {

// A missing member "id" and an out-of-range "size" under the title "field errors" print as "field
// errors (id: missing field, size: value is out of bounds)"; an empty list prints as "field errors
// ()".
template <class Entries, class Label>
fmt::appender format_entries(fmt::appender out, std::string_view title, const Entries& entries, Label label) {
  out = fmt::format_to(out, "{} (", title);
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out = fmt::format_to(out, ", ");
    first = false;
    out = fmt::format_to(out, "{}: ", label(entry));
    out = format_display(out, entry.error);
  }
  return fmt::format_to(out, ")");
}

struct DisplayText {
  fmt::appender out;

  fmt::appender operator()(const read_error::OutOfRange&) const { return text("value is out of bounds"); }
  fmt::appender operator()(const read_error::NoConversion&) const { return text("conversion not supported"); }
  fmt::appender operator()(const read_error::MissingMember&) const { return text("missing field"); }
  fmt::appender operator()(const read_error::UnknownVariant&) const { return text("unknown enum variant"); }
  fmt::appender operator()(const read_error::MissingVariantContent&) const {
    return text("missing enum variant content");
  }
  fmt::appender operator()(const read_error::WrongValueKind& error) const {
    return fmt::format_to(out, "invalid value ({} expected)", error.expected);
  }
  fmt::appender operator()(const read_error::FieldErrors& error) const {
    return format_entries(out, "field errors", error.entries,
                          [](const read_error::FieldError& entry) -> std::string_view { return entry.field; });
  }
  fmt::appender operator()(const read_error::PositionErrors& error) const {
    return format_entries(out, "field errors", error.entries,
                          [](const read_error::PositionError& entry) { return entry.position; });
  }
  fmt::appender operator()(const read_error::Message& error) const { return text(error.text); }

  // The text is passed as an argument, not as the format string, so braces inside a message print
  // as they stand.
  fmt::appender text(std::string_view text) const { return fmt::format_to(out, "{}", text); }
};

}  // namespace

fmt::appender format_display(fmt::appender out, const ReadError& error) { return visit_text(error, DisplayText{out}); }

std::string to_string(const ReadError& error) {
  fmt::memory_buffer buffer;
  format_display(fmt::appender(buffer), error);
  return fmt::to_string(buffer);
}

// FieldError and PositionError are complete types by now, which copying or destroying the vectors
// of them inside the variant requires.
VL_OUT_OF_LINE_SPECIAL_MEMBERS_DEFINE(ReadError)

ReadError ReadError::wrong_kind(std::string expected) { return read_error::WrongValueKind{std::move(expected)}; }
ReadError ReadError::message(std::string text) { return read_error::Message{std::move(text)}; }

// The casts select the comparison of std::variant; comparing the ReadErrors themselves would pick
// this operator again and recurse without end.
bool operator==(const ReadError& a, const ReadError& b) {
  return static_cast<const ReadError::variant&>(a) == static_cast<const ReadError::variant&>(b);
}

bool ReadError::render_rules(DebugWriter& writer, const ReadError& error) { return render_by_rules(writer, error); }

}  // namespace base::json
