/*
 * Pins two SipHash variants to fixed outputs, then checks that the process-wide text hash is the
 * 1-3 variant under the process key and that a hash set using it can be searched with string
 * views.
 */
#include "base/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>

namespace base {
namespace {

// Appending one character at a time keeps byte 0 as data, where a C string would end.
std::string counting_bytes(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// Reference values under the key 00 01 .. 0f, from the algorithm's authors (2-4) and from
// OpenSSL's implementation (1-3, which is what the tables use).
TEST(KeyedHash, SipHashReferenceValues) {
  // Each half is read little-endian: key byte 00 is the lowest byte of k0, 08 the lowest of k1.
  constexpr SipKey kKey{0x0706050403020100, 0x0f0e0d0c0b0a0908};
  const struct {
    std::string bytes;
    std::uint64_t sip24;
    std::uint64_t sip13;
  } cases[] = {
      {"", 0x726fdb47dd0e0e31, 0xabac0158050fc4dc},
      {counting_bytes(8), 0x93f5f5799a932462, 0x369095118d299a8e},
      {counting_bytes(15), 0xa129ca6149be45e5, 0xd320d86d2a519956},
      {"velmora names", 0xaece36817f491fe8, 0xb5a9ab583c30f7ea},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((siphash<2, 4>(kKey, c.bytes)), c.sip24) << c.bytes.size();
    EXPECT_EQ((siphash<1, 3>(kKey, c.bytes)), c.sip13) << c.bytes.size();
  }
}

TEST(KeyedHash, OneKeyPerProcessAndTransparentLookup) {
  EXPECT_EQ(keyed_hash("shape"), keyed_hash(std::string("shape")));
  EXPECT_EQ(keyed_hash("shape"), (siphash<1, 3>(process_hash_key(), "shape")));
  const SipKey key = process_hash_key();
  EXPECT_NE(key.k0 | key.k1, 0u);
  // Lookup by string_view compiles only if hash and equality are both transparent, hence
  // equal_to<>.
  std::unordered_set<std::string, KeyedTextHash, std::equal_to<>> names = {"name", "dtype"};
  EXPECT_TRUE(names.contains(std::string_view("dtype")));
  EXPECT_FALSE(names.contains(std::string_view("buffer")));
}

}  // namespace
}  // namespace base
