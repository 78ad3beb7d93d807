// The ChaCha generator against published test vectors, and the seeding of test inputs.
#include "npu-alu/test_rng.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace npu_alu {
namespace {

// Each two digits make one byte, so "76b8" gives 0x76, 0xb8. The bound i + 1 < size drops an odd
// last digit instead of reading past the end.
std::vector<uint8_t> hex_bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A new generator for each call, so the result begins at the start of the stream whatever was
// drawn before.
std::vector<uint8_t> keystream(int rounds, size_t bytes) {
  ChaChaRng rng(ChaChaRng::Seed{}, rounds);
  std::vector<uint8_t> out(bytes);
  rng.fill_bytes(out);
  return out;
}

// The block function test vector of RFC 8439 (key 00..1f, counter 1, nonce 00 00 00 09 00
// 00 00 4a 00 00 00 00).
TEST(ChaCha, BlockFunctionVector) {
  // Four constant words, eight key words, the counter and three nonce words. Bytes are read
  // little-endian: key bytes 00 01 02 03 become 0x03020100, nonce bytes 00 00 00 09 become
  // 0x09000000.
  const std::array<uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                          0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                          0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                             0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                             0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(ChaChaRng::block(state, 20), expected);
}

// Keystreams of the all-zero key and stream: RFC 8439 (20 rounds, blocks 0 and 1) and the
// reduced-round vectors of the same key (8 and 12 rounds).
TEST(ChaCha, ZeroKeyKeystreams) {
  // 128 bytes are two 64-byte blocks, so this also checks that the counter advances between
  // blocks.
  EXPECT_EQ(keystream(20, 128),
            hex_bytes("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a37"
                      "6a43b8f41518a11cc387b669b2ee6586"
                      "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d5"
                      "31ed1f28510afb45ace10a1f4b794d6f"));
  EXPECT_EQ(keystream(12, 64),
            hex_bytes("9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f0564f879d27ae3c02ce82834acfa8c79"
                      "3a629f2ca0de6919610be82f411326be"));
  EXPECT_EQ(keystream(8, 64),
            hex_bytes("3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e984ce172b9216f419f445367456d5619"
                      "314a42a3da86b001387bfdb80e0cfe42"));
}

TEST(ChaCha, DrawsAreTheStreamInOrder) {
  const std::vector<uint8_t> stream = keystream(12, 4 * 130);
  // No round count is passed, yet the draws are compared with the 12-round stream: the default
  // must stay 12.
  ChaChaRng rng(ChaChaRng::Seed{});
  // The i-th stream word, little-endian: the leading bytes 9b f4 9a 6a make word(0) 0x6a9af49b.
  const auto word = [&](size_t i) {
    return uint32_t{stream[4 * i]} | uint32_t{stream[4 * i + 1]} << 8 | uint32_t{stream[4 * i + 2]} << 16 |
           uint32_t{stream[4 * i + 3]} << 24;
  };
  EXPECT_EQ(rng.next_u32(), word(0));
  // The low half is drawn first, then the high half.
  EXPECT_EQ(rng.next_u64(), uint64_t{word(2)} << 32 | word(1));
  // Three bytes spend the whole fourth word.
  std::vector<uint8_t> three(3);
  rng.fill_bytes(three);
  EXPECT_EQ(three, std::vector<uint8_t>(stream.begin() + 12, stream.begin() + 15));
  // Byte 15, left over from the three-byte fill, is discarded, not handed to the next draw.
  EXPECT_EQ(rng.next_u32(), word(4));
  // Words 0 to 4 are spent; these 58 draws take 5 to 62 and leave just word 63 of the 64 buffered
  // (four blocks of 16).
  for (size_t i = 5; i < 63; ++i) rng.next_u32();
  // A 64-bit draw across the end of the four-block buffer.
  EXPECT_EQ(rng.next_u64(), uint64_t{word(64)} << 32 | word(63));
  // The refill neither skips nor repeats a word.
  EXPECT_EQ(rng.next_u32(), word(65));
}

TEST(TestRng, SeedTexts) {
  // An empty optional marks text that must be refused. The limit is tested on both sides: 2^64 - 1
  // parses, 2^64 does not.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"42", 42},  {"+42", 42}, {"0", 0},     {"18446744073709551615", UINT64_MAX},
      {"", {}},    {"+", {}},   {"-1", {}},   {"18446744073709551616", {}},
      {"4 2", {}}, {" 42", {}}, {"0x10", {}}, {"\xff", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_seed(text), expected) << text;
}

TEST(TestRng, SeededDrawsRepeat) {
  TestRng a = TestRng::seeded(42);
  TestRng b = TestRng::seeded(42);
  // A neighbouring seed, so that a generator which ignored its seed would fail the test.
  TestRng c = TestRng::seeded(43);
  std::vector<uint64_t> da, db, dc;
  for (int i = 0; i < 100; ++i) {
    da.push_back(a.next_u64());
    db.push_back(b.next_u64());
    dc.push_back(c.next_u64());
  }
  EXPECT_EQ(da, db);
  EXPECT_NE(da, dc);
  // The seed expands into eight PCG-32 words.
  EXPECT_NE(expand_seed(0), ChaChaRng::Seed{});
  EXPECT_NE(expand_seed(1), expand_seed(0));
}

// Sets PROPTEST_SEED for one test and restores it after.
class ScopedSeed {
 public:
  explicit ScopedSeed(const char* value) {
    // The old value is copied into a string before the variable changes, since the pointer from
    // getenv may not survive setenv.
    if (const char* old = std::getenv("PROPTEST_SEED")) previous_ = old;
    if (value) {
      // The last argument 1 replaces a value that is already set.
      setenv("PROPTEST_SEED", value, 1);
    } else {
      unsetenv("PROPTEST_SEED");
    }
  }
  ~ScopedSeed() {
    if (previous_) {
      setenv("PROPTEST_SEED", previous_->c_str(), 1);
    } else {
      unsetenv("PROPTEST_SEED");
    }
  }

 private:
  // Empty when the variable was not set at all, which differs from holding an empty string; the
  // destructor unsets it only in the first case.
  std::optional<std::string> previous_;
};

TEST(TestRng, ReadsTheEnvironment) {
  {
    // The enclosing braces end this object's life, and so restore the variable, before the next
    // case sets its own.
    const ScopedSeed seed("+42");
    TestRng rng = test_rng().value();
    EXPECT_TRUE(rng.is_seeded());
    EXPECT_EQ(rng.next_u64(), TestRng::seeded(42).next_u64());
  }
  {
    const ScopedSeed seed("-7");
    EXPECT_EQ(test_rng().error().message(), "PROPTEST_SEED must be an unsigned decimal 64-bit integer, not \"-7\"");
  }
  {
    // Null removes the variable, so a seed set by whoever runs the tests cannot reach this case.
    const ScopedSeed seed(nullptr);
    TestRng rng = test_rng().value();
    EXPECT_FALSE(rng.is_seeded());
    // Both draws come from one generator, so their evaluation order does not matter; equal values
    // would be a chance of about one in 2^64.
    EXPECT_NE(rng.next_u64(), rng.next_u64());
  }
}

}  // namespace
}  // namespace npu_alu
