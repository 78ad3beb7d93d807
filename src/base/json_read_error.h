// The error of a failed stored-record read: one of nine kinds, nesting through the field and
// position lists so that a failure deep inside a record prints as field errors within field
// errors.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "base/debug_fwd.h"
#include "base/out_of_line.h"
#include "base/reflect.h"

namespace base::json {

namespace read_error {

struct OutOfRange {
  bool operator==(const OutOfRange&) const = default;
};
VL_RECORD(OutOfRange, "OutOfRange")

struct NoConversion {
  bool operator==(const NoConversion&) const = default;
};
VL_RECORD(NoConversion, "NoConversion")

struct MissingMember {
  bool operator==(const MissingMember&) const = default;
};
VL_RECORD(MissingMember, "MissingMember")

struct UnknownVariant {
  bool operator==(const UnknownVariant&) const = default;
};
VL_RECORD(UnknownVariant, "UnknownVariant")

struct MissingVariantContent {
  bool operator==(const MissingVariantContent&) const = default;
};
VL_RECORD(MissingVariantContent, "MissingVariantContent")

// The text of the expected kind, e.g. "object", "an array of length 2", "unsigned integer".
struct WrongValueKind {
  std::string expected;
  bool operator==(const WrongValueKind&) const = default;
};
VL_TUPLE_RECORD(WrongValueKind, "WrongValueKind", expected)

struct FieldError;
struct PositionError;

// The failed fields of a record, in declaration order.
struct FieldErrors {
  std::vector<FieldError> entries;
  bool operator==(const FieldErrors&) const = default;
};
VL_TUPLE_RECORD(FieldErrors, "FieldErrors", entries)

// The failed values of a variant with unnamed values, in position order.
struct PositionErrors {
  std::vector<PositionError> entries;
  bool operator==(const PositionErrors&) const = default;
};
VL_TUPLE_RECORD(PositionErrors, "PositionErrors", entries)

// A failed check of a type after its parts were read.
struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};
VL_TUPLE_RECORD(Message, "Message", text)

}  // namespace read_error

class ReadError
    : public std::variant<read_error::OutOfRange, read_error::NoConversion, read_error::MissingMember,
                          read_error::UnknownVariant, read_error::MissingVariantContent, read_error::WrongValueKind,
                          read_error::FieldErrors, read_error::PositionErrors, read_error::Message> {
 public:
  using variant::variant;

  static ReadError wrong_kind(std::string expected);
  static ReadError message(std::string text);

  VL_OUT_OF_LINE_SPECIAL_MEMBERS(ReadError)
  friend bool operator==(const ReadError& a, const ReadError& b);
  // The generic rendering, compiled once (json_read_error.cpp) rather than in every
  // translation unit that unwraps a read. The hook is defined here, hidden, so that where the
  // rendering is instantiated it is no candidate for the kinds, which convert to an error.
  friend bool debug_fmt(DebugWriter& writer, const ReadError& error) { return render_rules(writer, error); }
  static bool render_rules(DebugWriter& writer, const ReadError& error);
};

namespace read_error {

struct FieldError {
  std::string field;
  ReadError error;
  bool operator==(const FieldError&) const = default;
};
VL_RECORD(FieldError, "FieldError", field, error)

struct PositionError {
  std::size_t position;
  ReadError error;
  bool operator==(const PositionError&) const = default;
};
VL_RECORD(PositionError, "PositionError", position, error)

}  // namespace read_error

// The display text: each variant's message is written beside it in json_read_error.cpp; the
// errors of fields and positions nest the texts of their entries.
fmt::appender format_display(fmt::appender out, const ReadError& error);
std::string to_string(const ReadError& error);

}  // namespace base::json
