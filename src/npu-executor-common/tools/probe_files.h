// What the probe tools share: failing with an exit code, raw files, enumerator names and
// element types from the command line.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/reflect.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_executor_common::probe {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;

// Being noreturn lets a function with a result, such as enumerator, end in this call without a
// return statement. std::exit does not run the destructors of objects on the stack.
[[noreturn]] inline void fail(int code, const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::exit(code);
}

inline std::vector<std::byte> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(2, "cannot read " + path);
  // istreambuf_iterator takes raw characters, so whitespace bytes survive; the formatted
  // istream_iterator would skip them.
  const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  // An empty file has no data pointer to copy from.
  if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

inline void write_file(const std::string& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail(2, "cannot write " + path);
}

// The match is exact, case included. E has to be spelled out at the call, since no argument lets
// it be deduced.
template <class E>
E enumerator(std::string_view name) {
  for (const auto& entry : base::reflect::kEnumerators<E>) {
    if (entry.name == name) return entry.value;
  }
  fail(2, fmt::format("unknown name {}", name));
}

inline ElementType parse_type(std::string_view text) {
  const size_t colon = text.find(':');
  // Without a colon, substr(0, npos) is the whole text, so a bare kind name takes the same lookup.
  // For "Int8:-1.5:2" the colon is at 4, range is "-1.5:2", second is 4, and min and max come out
  // as -1.5 and 2.
  const ElementKind kind = enumerator<ElementKind>(text.substr(0, colon));
  if (colon == std::string_view::npos) return kind;
  const std::string range(text.substr(colon + 1));
  const size_t second = range.find(':');
  if (second == std::string::npos) fail(2, fmt::format("a quantized type needs kind:min:max, not {}", text));
  const double min = std::stod(range.substr(0, second));
  const double max = std::stod(range.substr(second + 1));
  return ElementType(kind, npu_ir_common::QuantizationInfo{{{min, max}}, {}});
}

}  // namespace npu_executor_common::probe
