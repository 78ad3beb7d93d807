/*
 * Holds the artifact rules that need no knowledge of a record's fields: reading single values from
 * parsed JSON, writing them back and wording the errors. A reader fills its out parameter and
 * returns nothing, or returns a finished message at the first mismatch, which nested readers hand
 * up unchanged. Writers append to the caller's string and add no spaces, so pieces can be joined
 * directly. Error texts describe the offending value through describe_found, which shares the
 * float and string formatting of the writers.
 */
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "base/float_text.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "llm-common/internal/artifact_rules.h"

namespace llm_common::artifact_rules {

namespace {

using base::json::Kind;
using base::json::NumberSort;

// A finite float as the writer writes it.
void append_json_float(std::string& out, double value) {
  // JSON has no spelling for NaN or infinity, so a value the formatter refuses becomes null.
  if (!base::append_float_json(out, value)) out += "null";
}

// Integers are most of an artifact's numbers: written without fmt's formatting engine.
template <class I>
void append_decimal(std::string& out, I value) {
  // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code is not consulted.
  std::array<char, 24> digits{};
  const std::to_chars_result written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), written.ptr);
}

// For a value of an acceptable kind whose content or range is wrong; type_error covers the wrong
// kind.
std::string value_error(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_found(found), expected);
}

// An integer of the range [min, max] of the type named `word`.
template <class I>
Failure read_integer(const Value& value, I& out, std::string_view word) {
  // A number sorted as Float is a type error whatever its value; it is not rounded to an integer.
  if (!value.is_number() || value.number_sort() == NumberSort::Float) return type_error(value, word);
  if (value.number_sort() == NumberSort::Unsigned) {
    const std::uint64_t number = value.as_unsigned();
    // Compared as unsigned 64-bit before narrowing: 2147483648 read as an i32 exceeds 2147483647
    // and is refused, not wrapped to a negative number.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return value_error(value, word);
    out = static_cast<I>(number);
    return std::nullopt;
  }
  // Only the Signed sort is left here. Both branches count on it holding negative numbers alone:
  // an unsigned target refuses it without looking at the value, and a signed one tests just the
  // lower bound.
  const std::int64_t number = value.as_signed();
  if constexpr (std::is_unsigned_v<I>) {
    return value_error(value, word);
  } else {
    if (number < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return value_error(value, word);
    out = static_cast<I>(number);
    return std::nullopt;
  }
}

// One spelling stands alone, two are joined by "or", and more become "one of `a`, `b`, `c`".
std::string spelling_list(std::span<const std::string_view> spellings) {
  if (spellings.size() == 1) return fmt::format("`{}`", spellings[0]);
  if (spellings.size() == 2) return fmt::format("`{}` or `{}`", spellings[0], spellings[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (i != 0) list += ", ";
    fmt::format_to(std::back_inserter(list), "`{}`", spellings[i]);
  }
  return list;
}

// The match is exact, case included. The index refers to the order of the given list, and chosen
// is left untouched when nothing matches.
Failure find_spelling(std::string_view text, std::span<const std::string_view> spellings, std::size_t& chosen) {
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) {
      chosen = i;
      return std::nullopt;
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, spelling_list(spellings));
}

}  // namespace

// Scalars are shown with their value, while arrays and objects are named by kind only, so a
// message does not grow with the size of a container.
std::string describe_found(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      switch (value.number_sort()) {
        case NumberSort::Unsigned: return fmt::format("integer `{}`", value.as_unsigned());
        case NumberSort::Signed: return fmt::format("integer `{}`", value.as_signed());
        case NumberSort::Float: {
          std::string text = "floating point `";
          append_json_float(text, value.as_float());
          return text += '`';
        }
      }
      // Reached only by a number sort outside the three above, which then ends in the panic.
      break;
    case Kind::String: {
      std::string text = "string ";
      base::append_json_string(text, value.as_string());
      return text;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  base::panic("a JSON value has one of six kinds");
}

std::string type_error(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string length_error(std::size_t present, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", present, expected);
}

// Reports the full length of the array, not the number of elements too many.
std::string surplus_elements(std::size_t length) {
  return fmt::format("invalid length {}, expected fewer elements in array", length);
}

std::string length_description(std::string_view record_name, std::size_t fields) {
  return fmt::format("struct {} with {} {}", record_name, fields, fields == 1 ? "element" : "elements");
}

Failure read_into(const Value& value, bool& out, const Context&) {
  if (!value.is_bool()) return type_error(value, "a boolean");
  out = value.as_bool();
  return std::nullopt;
}

Failure read_into(const Value& value, std::string& out, const Context&) {
  if (!value.is_string()) return type_error(value, "a string");
  out = value.as_string();
  return std::nullopt;
}

Failure read_into(const Value& value, std::filesystem::path& out, const Context&) {
  if (!value.is_string()) return type_error(value, "path string");
  out = std::filesystem::path(std::string(value.as_string()));
  return std::nullopt;
}

Failure read_into(const Value& value, std::int32_t& out, const Context&) { return read_integer(value, out, "i32"); }
Failure read_into(const Value& value, std::int64_t& out, const Context&) { return read_integer(value, out, "i64"); }
// A plain std::uint64_t is called "usize" in messages. The U64 wrapper has the same range and
// exists as a separate type here so that its errors say "u64".
Failure read_into(const Value& value, std::uint64_t& out, const Context&) { return read_integer(value, out, "usize"); }
Failure read_into(const Value& value, U64& out, const Context&) { return read_integer(value, out.value, "u64"); }

Failure read_into(const Value& value, NullMarker&, const Context&) {
  if (!value.is_null()) return type_error(value, "unit");
  return std::nullopt;
}

// Cannot fail: any kind of value is taken, null included. The context's document goes along
// because the value lies inside it.
Failure read_into(const Value& value, SharedJson& out, const Context& context) {
  out = SharedJson(context.document, value);
  return std::nullopt;
}

Failure read_into(const Value& value, TensorDtype& out, const Context&) {
  if (!value.is_string()) return type_error(value, "a string");
  const auto type = sprinter::buffer_element_type_from_str(value.as_string());
  // The message is fixed and does not repeat the unknown text.
  if (!type) return std::string("invalid type");
  out = *type;
  return std::nullopt;
}

// Elements are read before the length is judged, so the first problem in reading order is the one
// reported. [] gives length 0 and [1] gives length 1, but ["x"] fails on the type of its element,
// and [1,2,3] is called too long only after 1 and 2 were read.
Failure read_into(const Value& value, std::pair<std::uint64_t, std::uint64_t>& out, const Context& context) {
  constexpr std::string_view pair = "a tuple of size 2";
  if (!value.is_array()) return type_error(value, pair);
  const base::json::Array array = value.as_array();
  if (array.empty()) return length_error(0, pair);
  if (Failure failure = read_into(array[0], out.first, context)) return failure;
  if (array.size() < 2) return length_error(1, pair);
  if (Failure failure = read_into(array[1], out.second, context)) return failure;
  if (array.size() > 2) return surplus_elements(array.size());
  return std::nullopt;
}

// Accepts "GREEDY" as well as {"GREEDY": null}. In the object form the key is checked before its
// value, so an unknown key is reported even if the value is not null either.
Failure choose_spelling(const Value& value, std::span<const std::string_view> spellings, std::size_t& chosen) {
  if (value.is_string()) return find_spelling(value.as_string(), spellings, chosen);
  if (!value.is_object()) return type_error(value, "string or map");
  const base::json::Object object = value.as_object();
  if (object.size() != 1) return value_error(value, "map with a single key");
  // The size check above guarantees that there is an entry to dereference.
  const base::json::Member& entry = *object.begin();
  if (Failure failure = find_spelling(entry.name, spellings, chosen)) return failure;
  if (!entry.value.is_null()) return type_error(entry.value, "unit");
  return std::nullopt;
}

void write_value(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_value(std::string& out, const std::string& value) { base::append_json_string(out, value); }

// Returns a bool, unlike the other overloads, because a path can hold bytes that are not UTF-8.
// The check comes first, so nothing is appended on failure.
bool write_value(std::string& out, const std::filesystem::path& value) {
  const std::string& bytes = value.native();
  if (!base::is_valid_utf8(bytes)) return false;
  base::append_json_string(out, bytes);
  return true;
}

void write_value(std::string& out, std::int32_t value) { append_decimal(out, value); }
void write_value(std::string& out, std::int64_t value) { append_decimal(out, value); }
void write_value(std::string& out, std::uint64_t value) { append_decimal(out, value); }
void write_value(std::string& out, U64 value) { append_decimal(out, value.value); }
void write_value(std::string& out, NullMarker) { out += "null"; }
void write_value(std::string& out, const SharedJson& value) { write_json(out, value.value()); }
void write_value(std::string& out, TensorDtype value) {
  base::append_json_string(out, sprinter::info(value).short_name);
}

// The two-element array form that the pair's read_into accepts: 3 and 5 give [3,5].
void write_value(std::string& out, const std::pair<std::uint64_t, std::uint64_t>& value) {
  out += '[';
  append_decimal(out, value.first);
  out += ',';
  append_decimal(out, value.second);
  out += ']';
}

// Recurses once per nesting level. Arrays keep their order but object members are sorted by key,
// so {"b":1,"a":[2,3]} is written as {"a":[2,3],"b":1}.
void write_json(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: write_value(out, value.as_bool()); return;
    case Kind::Number:
      switch (value.number_sort()) {
        case NumberSort::Unsigned: write_value(out, value.as_unsigned()); return;
        case NumberSort::Signed: write_value(out, value.as_signed()); return;
        case NumberSort::Float: append_json_float(out, value.as_float()); return;
      }
      return;
    case Kind::String: base::append_json_string(out, value.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, element);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      base::json::for_each_member_in_key_order(value.as_object(), [&](const base::json::Member& member) {
        if (!first) out += ',';
        first = false;
        base::append_json_string(out, member.name);
        out += ':';
        write_json(out, member.value);
        return true;
      });
      out += '}';
      return;
    }
  }
}

}  // namespace llm_common::artifact_rules
