// The JSON reader (base/json_parse.h) over any bytes: no crash, no undefined behaviour, a tree
// whose memory stays within a fixed multiple of the text, and for text that parses, the tree
// written back as JSON parses to the same tree (its canonical text is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/json_parse.h"
#include "base/json_text.h"
#include "base/panic.h"

namespace {

using base::json::Kind;
using base::json::NumberSort;
using base::json::Value;

void write(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Kind::Number: {
      char text[64];
      switch (value.number_sort()) {
        case NumberSort::Unsigned:
          std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value.as_unsigned()));
          break;
        case NumberSort::Signed:
          std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.as_signed()));
          break;
        case NumberSort::Float: std::snprintf(text, sizeof text, "%.17e", value.as_float()); break;
      }
      out += text;
      return;
    }
    case Kind::String: base::append_json_string(out, value.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (Value element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write(out, element);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.as_object()) {
        if (!first) out += ',';
        first = false;
        base::append_json_string(out, member.name);
        out += ':';
        write(out, member.value);
      }
      out += '}';
      return;
    }
  }
}

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n first:  %s\n second: %s\n", what, a.c_str(), b.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = base::json::parse(text);
  if (!document) {
    const auto& error = document.error();
    if (error.offset > size) fail("error offset past the text", std::to_string(error.offset), std::to_string(size));
    (void)base::json::to_string(error);
    return 0;
  }
  // Every value takes 16 bytes; names and strings at most their text; indexes twice the members.
  if (document->allocated_bytes() > 64 * size + (1 << 16)) {
    fail("tree memory far beyond the text", std::to_string(document->allocated_bytes()), std::to_string(size));
  }
  std::string first;
  write(first, document->root());
  auto again = base::json::parse(first);
  if (!again) fail("the written tree does not parse", first, base::json::to_string(again.error()));
  std::string second;
  write(second, again->root());
  if (first != second) fail("the written tree reads back differently", first, second);
  return 0;
}
