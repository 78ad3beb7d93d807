// The element address of a strided DMA walk.
#include "npu-ir/dma/strided_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace npu_ir {
namespace {

TEST(StridedAddress, AddressOfCoordinate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    StridedAddress address;
    std::vector<uint16_t> coordinate;
    int64_t expected;
  } cases[] = {
      {{{4, 64}, 1000}, {3, 2}, 1140},
      {{{-4}, 100}, {3}, 88},
      {{{4, 64}, 1000}, {}, 1000},
      // The full 64-bit width, and wrapping past the largest address.
      {{{std::numeric_limits<int32_t>::min()}, 0}, {65535}, -65535 * (int64_t{1} << 31)},
      {{{1}, kMax}, {1}, std::numeric_limits<int64_t>::min()},
      {{{-1}, std::numeric_limits<int64_t>::min()}, {1}, kMax},
      // Entries past the shorter of the two lists are ignored.
      {{{4}, 10}, {3, 500, 7}, 22},
      {{{4, 64, 1000}, 10}, {3}, 22},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.address.address_of(c.coordinate), c.expected) << c.address.base;
    EXPECT_EQ(c.address(c.coordinate), c.expected);
  }
}

}  // namespace
}  // namespace npu_ir
