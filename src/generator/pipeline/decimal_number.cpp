#include "generator/pipeline/decimal_number.h"

#include "base/arith.h"

namespace generator {

std::optional<std::uint64_t> decimal_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::optional<std::uint64_t> tens = base::checked_mul<std::uint64_t>(value, 10);
    if (!tens) return std::nullopt;
    const std::optional<std::uint64_t> next =
        base::checked_add<std::uint64_t>(*tens, static_cast<std::uint64_t>(c - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

}  // namespace generator
