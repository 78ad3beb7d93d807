/*
 * Turns a parsed JSON value into compact text, keeps that text as the held value, and parses it
 * again only when a caller asks for the value. Copies of a HeldJsonValue share one Held, so they
 * share both the text and the single later parse. Equality, rendering and display all rest on the
 * text, so the writer must give equal values equal text.
 */
#include "npu-ir/operators/held_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/debug.h"
#include "base/float_text.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/once_cell.h"
#include "base/panic.h"

namespace npu_ir {

namespace {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // The cast matters where char is signed: bytes of 0x80 and above would be negative, pass
        // this test and be escaped one by one. With it, UTF-8 sequences are copied unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Members keep their document order, so two objects with the same members in a different order
// give different text and compare unequal.
void append_json(std::string& out, const base::json::Value& value) {
  using base::json::Kind;
  using base::json::NumberSort;
  switch (value.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Kind::Number:
      switch (value.number_sort()) {
        case NumberSort::Unsigned: fmt::format_to(std::back_inserter(out), "{}", value.as_unsigned()); return;
        case NumberSort::Signed: fmt::format_to(std::back_inserter(out), "{}", value.as_signed()); return;
        case NumberSort::Float: {
          // The parser gives no NaN or infinity; a float stays a float when read back.
          const std::size_t start = out.size();
          if (!base::append_float_json(out, value.as_float())) base::panic("a parsed JSON number is finite");
          // The search begins at this number's own text, since earlier output may hold a point or
          // an e. A float written as 3 becomes 3.0, while 1e30 is left alone.
          if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
          return;
        }
      }
      return;
    case Kind::String: append_json_string(out, value.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const base::json::Value element : value.as_array()) {
        if (!std::exchange(first, false)) out += ',';
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const base::json::Member& member : value.as_object()) {
        if (!std::exchange(first, false)) out += ',';
        append_json_string(out, member.name);
        out += ':';
        append_json(out, member.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

struct HeldJsonValue::Held {
  std::string text;
  // Parsed when the value is first asked for: most held values are only carried along.
  mutable base::OnceCell<base::json::Document> document;
};

// Records are read into default-constructed values, so the default shares one null.
HeldJsonValue::HeldJsonValue() {
  // copy_of builds through the private constructor, so initializing this static does not enter the
  // default constructor again.
  static const HeldJsonValue null = copy_of(base::json::Value());
  held_ = null.held_;
}

HeldJsonValue HeldJsonValue::copy_of(const base::json::Value& value) {
  auto held = std::make_shared<Held>();
  append_json(held->text, value);
  return HeldJsonValue(std::move(held));
}

const std::string& HeldJsonValue::text() const noexcept { return held_->text; }

// The reference points into the shared document and stays valid while some copy still holds it.
const base::json::Value& HeldJsonValue::value() const {
  return held_->document
      .get_or_init([&] {
        base::Result<base::json::Document, base::json::ParseError> document = base::json::parse(held_->text);
        if (!document) base::panic(fmt::format("the JSON text of a parsed value parses: {}", held_->text));
        return std::move(*document);
      })
      .root();
}

bool write_held_json(base::DebugWriter& writer, const HeldJsonValue& held) { return writer.write(held.text()); }

fmt::appender append_held_json(fmt::appender out, const HeldJsonValue& held) {
  return std::copy(held.text().begin(), held.text().end(), out);
}

base::Result<HeldJsonValue, base::json::ReadError> read_held_json(const base::json::Value& value, HeldForm form) {
  switch (form) {
    case HeldForm::Record:
      if (!value.is_object()) return base::unexpected(base::json::ReadError::wrong_kind("object"));
      break;
    case HeldForm::Any: break;
  }
  return HeldJsonValue::copy_of(value);
}

}  // namespace npu_ir
