/*
 * Supplies the random 32-bit words for token sampling. Each thread draws from its own generator,
 * keyed by the operating system and re-keyed after a fixed number of words. While a seed is set,
 * all threads draw from one shared generator under a mutex instead, so a thread gets the same
 * words again only if the threads also ask in the same order.
 */
#include "generator/frontend/v1/sampling_rng.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <span>

#include "base/os_random.h"
#include "base/panic.h"

namespace generator {

namespace {

// The ChaCha block function with 12 rounds over a 256-bit key and a 64-bit block counter
// (stream 0); each block gives 16 words.
class ChaCha12 {
 public:
  explicit ChaCha12(const std::array<std::uint32_t, 8>& key) : key_(key) {}

  std::uint32_t next() {
    if (used_ == block_.size()) refill();
    return block_[used_++];
  }

 private:
  static void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 7);
  }

  void refill() {
    std::array<std::uint32_t, 16> input{0x61707865U, 0x3320646eU, 0x79622d32U, 0x6b206574U};
    std::memcpy(&input[4], key_.data(), sizeof(key_));
    input[12] = static_cast<std::uint32_t>(counter_);
    input[13] = static_cast<std::uint32_t>(counter_ >> 32);
    ++counter_;
    std::array<std::uint32_t, 16> x = input;
    // Each pass is two rounds, first the columns and then the diagonals, so six passes make
    // twelve.
    for (int round = 0; round < 6; ++round) {
      quarter(x, 0, 4, 8, 12), quarter(x, 1, 5, 9, 13), quarter(x, 2, 6, 10, 14), quarter(x, 3, 7, 11, 15);
      quarter(x, 0, 5, 10, 15), quarter(x, 1, 6, 11, 12), quarter(x, 2, 7, 8, 13), quarter(x, 3, 4, 9, 14);
    }
    // Without adding the input back, the rounds could be run backwards from the output to the key.
    for (std::size_t i = 0; i < 16; ++i) block_[i] = x[i] + input[i];
    used_ = 0;
  }

  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> block_{};
  // Starts at the block size, so the first next() makes a block.
  std::size_t used_ = 16;
};

// 16384 words are 1024 whole blocks, so a new key discards no unused words.
constexpr std::uint64_t kReseedWords = 64 * 1024 / sizeof(std::uint32_t);

std::array<std::uint32_t, 8> os_key() {
  std::array<std::uint8_t, 32> bytes{};
  if (!base::fill_os_random(bytes)) {
    base::panic("the operating system's random source failed while seeding the sampling generator");
  }
  std::array<std::uint32_t, 8> key{};
  std::memcpy(key.data(), bytes.data(), bytes.size());
  return key;
}

// SplitMix64 spreads a test seed over the key.
std::array<std::uint32_t, 8> seed_key(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  for (std::size_t i = 0; i < key.size(); i += 2) {
    std::uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    key[i] = static_cast<std::uint32_t>(z);
    key[i + 1] = static_cast<std::uint32_t>(z >> 32);
  }
  return key;
}

struct ThreadGenerator {
  ChaCha12 chacha{os_key()};
  std::uint64_t words = 0;
};

// Lets unseeded calls skip the mutex.
std::atomic<bool> seeded{false};
std::mutex seeded_mutex;
std::optional<ChaCha12> seeded_generator;

}  // namespace

std::uint32_t next_sampling_word() {
  if (seeded.load(std::memory_order_acquire)) {
    const std::lock_guard lock(seeded_mutex);
    // Tested again under the lock, since the seed may have been cleared after the load; the call
    // then uses the thread's own generator.
    if (seeded_generator) return seeded_generator->next();
  }
  thread_local ThreadGenerator generator;
  if (generator.words == kReseedWords) {
    generator.chacha = ChaCha12(os_key());
    generator.words = 0;
  }
  ++generator.words;
  return generator.chacha.next();
}

void set_sampling_seed(std::optional<std::uint64_t> seed) {
  const std::lock_guard lock(seeded_mutex);
  if (seed) {
    // Setting the same seed again restarts its sequence.
    seeded_generator.emplace(seed_key(*seed));
  } else {
    seeded_generator.reset();
  }
  seeded.store(seed.has_value(), std::memory_order_release);
}

// The top 23 bits become the fraction of a float in [1, 2), and subtracting 1 gives [0, 1) in
// steps of 2^-23. The word 0x80000000 gives 1.5 - 1 = 0.5; 1 itself is never reached.
float unit_float_of(std::uint32_t word) {
  return std::bit_cast<float>((word >> 9) | 0x3f800000U) - 1.0F;
}

}  // namespace generator
