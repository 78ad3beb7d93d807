/*
 * Divides a byte count by 1024 or 1000 until it fits its unit; both public functions share one
 * helper.
 */
#include "generator/byte_size_text.h"

#include <fmt/format.h>

#include <string_view>

namespace generator {

namespace {

std::string size_text(std::uint64_t bytes, double unit, std::string_view letters, std::string_view suffix) {
  if (static_cast<double>(bytes) < unit) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / unit;
  std::size_t letter = 0;
  // Letter 0 belongs to the division above: 1572864 bytes give 1536.0, then 1.5 with letter 1,
  // "1.5 MiB".
  while (value >= unit && letter + 1 < letters.size()) {
    value /= unit;
    ++letter;
  }
  return fmt::format("{:.1f} {}{}", value, letters[letter], suffix);
}

}  // namespace

std::string binary_size_text(std::uint64_t bytes) { return size_text(bytes, 1024.0, "kMGTPE", "iB"); }
std::string decimal_size_text(std::uint64_t bytes) { return size_text(bytes, 1000.0, "KMGTPE", "B"); }

}  // namespace generator
