/*
 * Hashes text by mixing a 128-bit key into four state words, absorbing the input in 8-byte blocks
 * and folding the words into one result. The last block carries the leftover bytes and the length.
 * Table hashes take the one-and-three-round variant under a key that is drawn once and then shared
 * by all threads.
 */
#include "base/keyed_hash.h"

#include <bit>
#include <chrono>
#include <cstring>

#include <sys/random.h>

namespace base {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }

  template <int kRounds>
  void absorb(std::uint64_t block) noexcept {
    v3 ^= block;
    for (int i = 0; i < kRounds; ++i) round();
    v0 ^= block;
  }
};

std::uint64_t load_block(const char* bytes) noexcept {
  static_assert(std::endian::native == std::endian::little, "blocks are read little-endian");
  std::uint64_t block;
  // Copied because the text may start at any address, aligned or not.
  std::memcpy(&block, bytes, sizeof block);
  return block;
}

// The last 0 to 7 bytes, little-endian.
std::uint64_t load_tail(const char* bytes, std::size_t count) noexcept {
  std::uint64_t block = 0;
  for (std::size_t i = 0; i < count; ++i) block |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return block;
}

// From the kernel's random source; should that fail, from the clock and the addresses this
// run was given, which still differ from run to run.
SipKey draw_key() noexcept {
  SipKey key;
  // A short read counts as failure too; both words are then overwritten below.
  if (getrandom(&key, sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  key.k0 = now ^ reinterpret_cast<std::uintptr_t>(&key);
  key.k1 = std::rotl(now, 29) ^ reinterpret_cast<std::uintptr_t>(&draw_key);
  return key;
}

}  // namespace

template <int kCompressionRounds, int kFinishRounds>
std::uint64_t siphash(SipKey key, std::string_view bytes) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575, key.k1 ^ 0x646f72616e646f6d, key.k0 ^ 0x6c7967656e657261,
             key.k1 ^ 0x7465646279746573};
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) s.absorb<kCompressionRounds>(load_block(p));
  // Absorbed even when no bytes are left. Ten bytes give one full block, then one with two bytes
  // in bits 0 to 15 and the length 10 in the top byte, which holds the length modulo 256.
  s.absorb<kCompressionRounds>(load_tail(p, left) | (std::uint64_t{bytes.size()} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < kFinishRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template body is visible only here, so another pair of round counts needs its own
// instantiation.
template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

SipKey process_hash_key() noexcept {
  // Must stay fixed while the process runs, or tables could no longer find their entries.
  static const SipKey key = draw_key();
  return key;
}

std::size_t keyed_hash(std::string_view text) noexcept { return siphash<1, 3>(process_hash_key(), text); }

}  // namespace base
