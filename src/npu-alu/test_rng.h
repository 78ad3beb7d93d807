// The random generator behind generated test and benchmark inputs. A seed in the
// environment variable PROPTEST_SEED (an unsigned decimal 64-bit integer) makes every
// draw repeat exactly: it is expanded into a 32-byte key and keys a ChaCha stream with 12
// rounds. Without the variable, draws come from the calling thread's own generator,
// seeded from the operating system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/report.h"
#include "base/result.h"

namespace npu_alu {

// The ChaCha stream cipher as a generator: key = the seed, a 64-bit block counter from 0
// and a 64-bit stream number; four blocks (64 words) are computed at a time and handed
// out in order.
class ChaChaRng {
 public:
  using Seed = std::array<uint8_t, 32>;
  static constexpr size_t kBufferWords = 64;

  explicit ChaChaRng(const Seed& seed, int rounds = 12, uint64_t stream = 0);

  uint32_t next_u32();
  // Two consecutive words, the first in the low half.
  uint64_t next_u64();
  // Whole words, least significant byte first; a word that is only partly used is spent.
  void fill_bytes(std::span<uint8_t> out);

  // The block function: `rounds` rounds (two per double round) over the 16-word state,
  // then the input added word by word.
  static std::array<uint32_t, 16> block(const std::array<uint32_t, 16>& state, int rounds);

 private:
  void refill();

  std::array<uint32_t, 16> state_;  // constants, key, counter (12, 13), stream (14, 15)
  int rounds_;
  std::array<uint32_t, kBufferWords> buffer_{};
  size_t index_ = kBufferWords;
};

// The 32-byte seed of an unsigned 64-bit value: eight PCG-32 output words.
ChaChaRng::Seed expand_seed(uint64_t value);

// "+"? and the digits of an unsigned 64-bit value, or nothing.
std::optional<uint64_t> parse_seed(std::string_view text);

// A generator for test inputs: its own seeded ChaCha12 stream, or the thread's generator.
class TestRng {
 public:
  uint32_t next_u32() { return source().next_u32(); }
  uint64_t next_u64() { return source().next_u64(); }
  void fill_bytes(std::span<uint8_t> out) { source().fill_bytes(out); }
  bool is_seeded() const { return seeded_.has_value(); }

  static TestRng seeded(uint64_t seed) { return TestRng(ChaChaRng(expand_seed(seed))); }
  static TestRng thread_local_source() { return TestRng(std::nullopt); }

 private:
  explicit TestRng(std::optional<ChaChaRng> seeded) : seeded_(std::move(seeded)) {}
  ChaChaRng& source();

  std::optional<ChaChaRng> seeded_;
};

// Reads PROPTEST_SEED; a value that is not an unsigned decimal 64-bit integer is an error
// naming it, never a silent fallback to another seed.
base::Result<TestRng, base::Report> test_rng();

}  // namespace npu_alu
