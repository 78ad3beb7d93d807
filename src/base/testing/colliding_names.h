// Test and benchmark support: names that all have the same unseeded standard-library hash
// (std::hash<std::string_view> of libstdc++, a 64-bit Murmur variant), as an attacker would
// craft them offline against a table indexed by that hash. Each name is 16 printable ASCII
// characters that need no escape in JSON: a random first half, and a second half solved for
// so that the hash state after both halves is one fixed value.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

namespace colliding_detail {

inline constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995;
inline constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // correct to 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
inline constexpr std::uint64_t kMulInverse = inverse(kMul);

// x ^ (x >> 47) undoes itself.
constexpr std::uint64_t shift_mix(std::uint64_t x) { return x ^ (x >> 47); }
constexpr std::uint64_t mix_block(std::uint64_t block) { return shift_mix(block * kMul) * kMul; }
constexpr std::uint64_t unmix_block(std::uint64_t mixed) { return shift_mix(mixed * kMulInverse) * kMulInverse; }

inline bool plain_json_char(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

}  // namespace colliding_detail

// `count` distinct names with one std::hash<std::string_view> value. The caller checks that
// they collide: a standard library with another string hash gives names that do not.
inline std::vector<std::string> colliding_names(std::size_t count, std::uint64_t seed = 1) {
  using namespace colliding_detail;
  static_assert(kMul * kMulInverse == 1);
  const std::uint64_t start = kSeed ^ (16 * kMul);
  const std::uint64_t target = std::mt19937_64(seed)();
  std::vector<std::string> names;
  names.reserve(count);
  char text[16];
  // The first halves count up in base 16 with the digits a to p, so they never repeat.
  for (std::uint64_t counter = 0; names.size() < count; ++counter) {
    for (int i = 0; i < 8; ++i) text[i] = static_cast<char>('a' + ((counter >> (4 * i)) & 15));
    std::uint64_t first;
    std::memcpy(&first, text, 8);
    const std::uint64_t state = (start ^ mix_block(first)) * kMul;
    const std::uint64_t second = unmix_block((target * kMulInverse) ^ state);
    if ((second & 0x8080808080808080) != 0) continue;  // rejects nearly every try at once
    std::memcpy(text + 8, &second, 8);
    bool plain = true;
    for (int i = 8; i < 16; ++i) plain = plain && plain_json_char(static_cast<unsigned char>(text[i]));
    if (plain) names.emplace_back(text, 16);
  }
  return names;
}

}  // namespace base::testing
