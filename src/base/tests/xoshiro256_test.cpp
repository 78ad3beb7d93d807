/*
 * Checks the generator against a fixed sequence from a known state, and that the system's random
 * source fills a whole buffer.
 */
#include "base/xoshiro256.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/os_random.h"

namespace base {
namespace {

TEST(Xoshiro256pp, GivesTheReferenceSequenceOfItsAuthors) {
  Xoshiro256pp generator({1, 2, 3, 4});
  const std::array<uint64_t, 4> expected = {41943041ULL, 58720359ULL, 3588806011781223ULL, 3591011842654386ULL};
  for (const uint64_t value : expected) EXPECT_EQ(generator.next(), value);
}

TEST(OsRandom, FillsEveryByte) {
  std::array<uint8_t, 4096> bytes{};
  ASSERT_TRUE(fill_os_random(bytes).has_value());
  int zeros = 0;
  for (const uint8_t byte : bytes) zeros += byte == 0 ? 1 : 0;
  // 4096 / 256 gives the 16. The buffer starts zeroed, so 64 or more bytes left unfilled would
  // fail here.
  EXPECT_LT(zeros, 64);  // about 16 expected
}

}  // namespace
}  // namespace base
