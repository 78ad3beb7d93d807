/*
 * Generates ChaCha keystream words for test inputs and chooses which generator supplies them. A
 * seed text passes through parse_seed and expand_seed to become the key of a private stream;
 * without one, source() falls back to a generator per thread. Every kind of draw advances the same
 * index into one buffer, which refill() renews, so the order and size of the calls decide what
 * each returns.
 */
#include "npu-alu/test_rng.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <random>

namespace npu_alu {

namespace {

void quarter_round(std::array<uint32_t, 16>& x, size_t a, size_t b, size_t c, size_t d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

uint32_t load_le(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

ChaChaRng::Seed os_seed() {
  std::random_device device;
  ChaChaRng::Seed seed;
  for (size_t i = 0; i < seed.size(); i += 4) {
    const uint32_t word = device();
    for (size_t k = 0; k < 4; ++k) seed[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return seed;
}

}  // namespace

// No block is computed yet: index_ starts at kBufferWords, so the first draw refills.
ChaChaRng::ChaChaRng(const Seed& seed, int rounds, uint64_t stream) : rounds_(rounds) {
  // "expand 32-byte k"
  state_ = {0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};
  for (size_t i = 0; i < 8; ++i) state_[4 + i] = load_le(seed.data() + 4 * i);
  state_[12] = state_[13] = 0;
  state_[14] = static_cast<uint32_t>(stream);
  state_[15] = static_cast<uint32_t>(stream >> 32);
}

std::array<uint32_t, 16> ChaChaRng::block(const std::array<uint32_t, 16>& state, int rounds) {
  std::array<uint32_t, 16> x = state;
  // Four column quarter rounds, then four diagonal ones, make two rounds per pass; an odd count is
  // therefore rounded up, 11 running as 12.
  for (int round = 0; round < rounds; round += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Without adding the input back, the rounds could be run in reverse from the output to the key.
  for (size_t i = 0; i < x.size(); ++i) x[i] += state[i];
  return x;
}

void ChaChaRng::refill() {
  for (size_t b = 0; b < kBufferWords / 16; ++b) {
    const std::array<uint32_t, 16> words = block(state_, rounds_);
    std::copy(words.begin(), words.end(), buffer_.begin() + static_cast<ptrdiff_t>(16 * b));
    // The two words count as one 64-bit number: low 0xFFFFFFFF and high 0 become 0 and 1. The
    // carry never reaches the stream words.
    const uint64_t counter = (uint64_t{state_[13]} << 32 | state_[12]) + 1;
    state_[12] = static_cast<uint32_t>(counter);
    state_[13] = static_cast<uint32_t>(counter >> 32);
  }
  index_ = 0;
}

uint32_t ChaChaRng::next_u32() {
  if (index_ >= kBufferWords) refill();
  return buffer_[index_++];
}

uint64_t ChaChaRng::next_u64() {
  // Two statements fix the order of the draws; inside one expression it would be unspecified.
  const uint64_t low = next_u32();
  const uint64_t high = next_u32();
  return high << 32 | low;
}

void ChaChaRng::fill_bytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    if (index_ >= kBufferWords) refill();
    const uint32_t word = buffer_[index_++];
    // Five bytes spend two words and drop three bytes, so two requests of 2 bytes use up more of
    // the stream than one of 4.
    for (size_t k = 0; k < 4 && filled < out.size(); ++k) out[filled++] = static_cast<uint8_t>(word >> (8 * k));
  }
}

ChaChaRng::Seed expand_seed(uint64_t value) {
  ChaChaRng::Seed seed;
  uint64_t state = value;
  for (size_t i = 0; i < seed.size(); i += 4) {
    // The state advances before each output, so a value of 0 does not yield a zero first word.
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const uint32_t word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    for (size_t k = 0; k < 4; ++k) seed[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return seed;
}

std::optional<uint64_t> parse_seed(std::string_view text) {
  // One sign at most: "+5" is 5, while "+" and "++5" are refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since a wrapped value would look valid. After 1844674407370955161
    // a digit 5 still fits and gives UINT64_MAX; a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ChaChaRng& TestRng::source() {
  if (seeded_) return *seeded_;
  // Seeded on the thread's first unseeded draw, then shared by all unseeded TestRng objects of
  // that thread.
  thread_local ChaChaRng thread_rng(os_seed());
  return thread_rng;
}

base::Result<TestRng, base::Report> test_rng() {
  const char* text = std::getenv("PROPTEST_SEED");
  if (text == nullptr) return TestRng::thread_local_source();
  const std::optional<uint64_t> seed = parse_seed(text);
  // A variable that is set but empty also lands here, not in the thread's generator.
  if (!seed) {
    return base::unexpected(base::Report(
        fmt::format("PROPTEST_SEED must be an unsigned decimal 64-bit integer, not {:?}", std::string_view(text))));
  }
  return TestRng::seeded(*seed);
}

}  // namespace npu_alu
