// The comparison of member and variant names in the value tree's lookups and the readers'
// choice of a variant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::json::detail {

// Equality of two names without a call for the short ones (names are mostly under 17 bytes):
// two overlapping loads from each end cover the text, never a byte outside it.
inline bool same_name(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  const auto same = [&]<class Word>(Word) {
    Word u0, u1, v0, v1;
    __builtin_memcpy(&u0, x, sizeof(Word));
    __builtin_memcpy(&v0, y, sizeof(Word));
    __builtin_memcpy(&u1, x + n - sizeof(Word), sizeof(Word));
    __builtin_memcpy(&v1, y + n - sizeof(Word), sizeof(Word));
    return ((u0 ^ v0) | (u1 ^ v1)) == 0;
  };
  if (n > 16) return __builtin_memcmp(x, y, n) == 0;
  if (n >= 8) return same(std::uint64_t{});
  if (n >= 4) return same(std::uint32_t{});
  if (n >= 2) return same(std::uint16_t{});
  return n == 0 || *x == *y;
}

}  // namespace base::json::detail
