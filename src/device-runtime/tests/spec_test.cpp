/*
 * Pins the text form of the NPU memory constants and checks the peer region size derived from the
 * peering constants, refused chip counts included.
 */
#include "device-runtime/spec.h"

#include <gtest/gtest.h>

namespace device_runtime {
namespace {

TEST(Spec, BuiltInConstants) {
  EXPECT_EQ(fmt::format("{:?}", spec::npu_memory_spec()),
            "NpuMemorySpec { dram_size: 6375342080, dram_alignment: 256, sram_size: 524288, sram_alignment: 256, "
            "instruction_memory_size: 1441792, instruction_memory_alignment: 4096 }");
  EXPECT_EQ(spec::peering_spec(), (spec::PeeringSpec{16, 8}));
}

TEST(Spec, PeerRegionSize) {
  // From two chips up, the expected sizes equal (16 / chips - 1) times 4 GiB in integer division:
  // 3 chips give 5 - 1 = 4 units. At 9 chips that reaches 0, the smallest count refused here.
  const struct {
    uint64_t chips;
    uint64_t size;
  } cases[] = {
      {1, 0}, {2, 30064771072}, {3, 4ull << 32}, {4, 3ull << 32}, {5, 2ull << 32}, {6, 1ull << 32}, {8, 4294967296},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spec::peer_region_size(spec::peering_spec(), c.chips).value(), c.size) << c.chips;
  for (const uint64_t chips : {9ull, 16ull, 17ull, ~0ull}) {
    const auto refused = spec::peer_region_size(spec::peering_spec(), chips);
    ASSERT_FALSE(refused.has_value()) << chips;
    EXPECT_EQ(refused.error().message(), "too many NPUs to peer, num npu peering remote entry: 16");
  }
}

}  // namespace
}  // namespace device_runtime
