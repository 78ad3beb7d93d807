#include "telemetry/system_info.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/json_text.h"
#include "base/utf8.h"

namespace telemetry {

namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 9> kSingles = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                                       0x2029, 0x202F, 0x205F, 0x3000};
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A) ||
         std::find(kSingles.begin(), kSingles.end(), c) != kSingles.end();
}

std::string_view trim_white_space(std::string_view text) {
  size_t length = 0;
  while (!text.empty() && is_white_space(base::decode_utf8(text, length))) text.remove_prefix(length);
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(base::decode_utf8(text.substr(start), length))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The first line that begins with `key`; lines end at a line feed, a carriage return before
// it is not part of the line (one that ends the text without a line feed is).
std::optional<std::string_view> line_with(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(key)) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// In the first line that begins with `key`, the text after the first `delimiter` up to the
// next one (or the end of the line); empty without such a line or delimiter.
std::string_view between(std::string_view text, std::string_view key, char delimiter) {
  const std::optional<std::string_view> line = line_with(text, key);
  if (!line) return {};
  const size_t first = line->find(delimiter);
  if (first == std::string_view::npos) return {};
  const std::string_view rest = line->substr(first + 1);
  return rest.substr(0, rest.find(delimiter));
}

// The file's text; empty when it cannot be read or is not UTF-8.
std::string read_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || !base::is_valid_utf8(text)) return {};
  return text;
}

}  // namespace

std::string colon_field(std::string_view file_text, std::string_view key) {
  return std::string(trim_white_space(between(file_text, key, ':')));
}

std::string quoted_field(std::string_view file_text, std::string_view key) {
  return std::string(between(file_text, key, '"'));
}

base::Result<SystemInfo, base::IoError> collect_system_info() {
  struct utsname names{};
  if (uname(&names) != 0) return base::unexpected(base::IoError::last_os_error());
  return SystemInfo{
      base::utf8_lossy(names.nodename),
      colon_field(read_text("/proc/cpuinfo"), "model name"),
      colon_field(read_text("/proc/meminfo"), "MemTotal"),
      quoted_field(read_text("/etc/os-release"), "PRETTY_NAME"),
      base::utf8_lossy(names.release),
  };
}

}  // namespace telemetry
