// The device context: the memory plans of a mesh, its checks, and the devices of a mesh
// opened once per process on the emulated platform.
#include "device-runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "device_support.h"

namespace device_runtime::test {
namespace {

constexpr uint64_t kDram = 6375342080;  // per PE

DeviceId whole_chip(uint8_t chip) { return DeviceId{chip, 0, 7}; }

Mesh mesh(std::vector<DeviceId> ids) { return *Mesh::from(ids); }

std::string layouts_text(const base::Result<std::vector<NpuMemoryLayout>, DeviceError>& layouts) {
  return layouts ? "<ok>" : fmt::format("{}", layouts.error());
}

TEST(MeshLayouts, NpusOfAChipShareOnePlanAndChipsShareThePeerRegion) {
  const auto layout = [](uint64_t local, uint64_t peer, uint64_t local_base, uint64_t peer_base, uint8_t chip) {
    return NpuMemoryLayout{local, peer, 256, local_base, peer_base, 0x80000, 256, 0x160000, 4096, chip};
  };
  const uint64_t region = 30064771072;  // 7 x 4 GiB for two chips
  const uint64_t share = region / 8;
  const struct {
    std::vector<DeviceId> ids;
    std::vector<NpuMemoryLayout> layouts;
  } cases[] = {
      {{device("npu0pe0-3"), device("npu0pe4-7")},
       {layout(4 * kDram, 0, 0, 0, 0), layout(4 * kDram, 0, 4 * kDram, 0, 0)}},
      {{device("npu0pe4-7")}, {layout(4 * kDram, 0, 0, 0, 0)}},
      {{device("npu0pe0"), device("npu0pe2")}, {layout(kDram, 0, 0, 0, 0), layout(kDram, 0, 0, 0, 0)}},
      {{whole_chip(0), whole_chip(1)},
       {layout(8 * (kDram - share), 8 * share, region, 0, 0), layout(8 * (kDram - share), 8 * share, region, 0, 1)}},
  };
  for (const auto& c : cases) {
    const base::Result<std::vector<NpuMemoryLayout>, DeviceError> layouts = mesh_layouts(mesh(c.ids));
    ASSERT_TRUE(layouts) << layouts_text(layouts);
    EXPECT_EQ(*layouts, c.layouts) << fmt::format("{:?}", base::dbg(c.ids));
  }
  EXPECT_EQ(8 * (kDram - share), 20937965568u);
}

TEST(MeshLayouts, MeshesThatCannotPeerAreRefused) {
  std::vector<DeviceId> nine;
  for (uint8_t chip = 0; chip < 9; ++chip) nine.push_back(whole_chip(chip));
  const struct {
    std::vector<DeviceId> ids;
    std::string text;
  } cases[] = {
      {{device("npu0pe0-3"), whole_chip(1)}, "All devices in the mesh should have all PEs, but chip_id=0 has 4 PEs"},
      {nine, "too many NPUs to peer, num npu peering remote entry: 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(layouts_text(mesh_layouts(mesh(c.ids))), c.text);

  std::vector<DeviceId> seventeen(17, device("npu0pe0"));
  EXPECT_EQ(Mesh::from(seventeen).error(), device_id::DeviceIdError::TooManyDevices);
  std::vector<DeviceId> sixteen(16, device("npu0pe0"));
  EXPECT_EQ(Mesh::from(sixteen)->size(), 1u);
}

// A resource that remembers its plan; combining adds the local DRAM of a chip's NPUs.
struct Plan {
  uint64_t local_dram = 0;
  static Plan construct(const NpuMemoryLayout& layout) { return Plan{layout.local_dram_size}; }
  static base::Result<std::vector<Plan>, DeviceError> combine(std::vector<Plan> plans) {
    uint64_t total = 0;
    for (const Plan& plan : plans) total += plan.local_dram;
    return std::vector<Plan>(plans.size(), Plan{total});
  }
};

LogicalDeviceId logical(std::vector<DeviceId> ids, uint64_t per_chip) {
  return LogicalDeviceId{std::make_shared<const std::vector<DeviceId>>(std::move(ids)), 1, per_chip};
}

// The second chip's NPUs: an opened mesh stays open for the process, and the other tests of
// this program open the first chip's cores.
TEST(DeviceContext, OpensAMeshOncePerProcessAndRefusesAnotherMeshOfItsNpus) {
  EmulatedDevices devices(NpuArch::Morvanth);
  const std::vector<DeviceId> both{device("npu1pe0-3"), device("npu1pe4-7")};
  base::Result<ContextHandle<Plan>, DeviceError> first = get_or_init<Plan>(logical(both, 2), Mesh());
  ASSERT_TRUE(first) << fmt::format("{}", first.error());
  EXPECT_EQ(first->resources.local_dram, 8 * kDram) << "the chip's two NPUs combined";
  ASSERT_EQ(first->devices.size(), 2u);
  EXPECT_EQ(first->devices[1]->id(), device("npu1pe4-7"));

  base::Result<ContextHandle<Plan>, DeviceError> again = get_or_init<Plan>(logical({both[1]}, 1), mesh(both));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->devices[0], first->devices[1]) << "not opened again";
  EXPECT_EQ(again->resources.local_dram, 4 * kDram);

  base::Result<ContextHandle<Plan>, DeviceError> narrower = get_or_init<Plan>(logical({both[0]}, 1), Mesh());
  ASSERT_FALSE(narrower);
  EXPECT_EQ(fmt::format("{}", narrower.error()), "Device mesh mismatch with already opened");

  // The devices of the mesh work together: one writes, the other reads the shared DRAM.
  const Bytes written = Bytes::of("fused");
  const Bytes read = Bytes::zeroed(5);
  EXPECT_EQ(test::text_of(block_on(first->devices[0]->execute(batch(c::Write{0x40, written.buffer()})))), "<ok>");
  EXPECT_EQ(test::text_of(block_on(first->devices[1]->execute(batch(c::Read{0x40, read.buffer()})))), "<ok>");
  EXPECT_EQ(read.text(), "fused");
}

// A pass that could not open every NPU of a mesh leaves the ones it opened in the table; the
// next request for the mesh opens all of them again, those included, with one notifier. Chip
// 2 of a tree of its own: the test above keeps chip 1 open for the process.
TEST(DeviceContext, AMeshThatOpenedInPartOpensWhollyOnTheNextRequest) {
  EmulatedDevices devices(NpuArch::Morvanth, {}, 3);
  const std::vector<DeviceId> both{device("npu2pe0-3"), device("npu2pe4-7")};
  {
    // Holds the second NPU's PEs, so that the first pass opens only the first NPU.
    base::Result<Npu, DeviceError> holder = Npu::spawn(both[1], both);
    ASSERT_TRUE(holder) << text_of(holder);
    base::Result<ContextHandle<Plan>, DeviceError> refused = get_or_init<Plan>(logical(both, 2), Mesh());
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "Device busy");
  }
  base::Result<ContextHandle<Plan>, DeviceError> opened = get_or_init<Plan>(logical(both, 2), Mesh());
  ASSERT_TRUE(opened) << fmt::format("{}", opened.error());
  ASSERT_EQ(opened->devices.size(), 2u);
  base::Result<ContextHandle<Plan>, DeviceError> second = get_or_init<Plan>(logical({both[1]}, 1), mesh(both));
  ASSERT_TRUE(second);
  // One notifier for the NPUs of one pass: a value taken through one handle is taken for both.
  EXPECT_EQ(*opened->notifier.allocate(), kNotificationBase);
  EXPECT_EQ(*second->notifier.allocate(), kNotificationBase + 1);
  const Bytes written = Bytes::of("whole");
  const Bytes read = Bytes::zeroed(5);
  EXPECT_EQ(test::text_of(block_on(opened->devices[0]->execute(batch(c::Write{0x80, written.buffer()})))), "<ok>");
  EXPECT_EQ(test::text_of(block_on(opened->devices[1]->execute(batch(c::Read{0x80, read.buffer()})))), "<ok>");
  EXPECT_EQ(read.text(), "whole");
}

// A resource type of its own: a table that no other test of the program fills.
struct Unit {
  static Unit construct(const NpuMemoryLayout&) { return {}; }
  static base::Result<std::vector<Unit>, DeviceError> combine(std::vector<Unit> units) { return units; }
};

// The request that opens a mesh keeps the registry until it holds the NPUs it opened: were
// the registry free in between, a pass for a mesh that shares their PEs could close them,
// since nothing holds them yet, and the request would stop on an NPU missing from its mesh.
// The test takes the registry whenever it is free and looks for that moment.
TEST(DeviceContext, ARequestHoldsTheRegistryUntilItHoldsTheNpusItOpened) {
  EmulatedDevices devices(NpuArch::Morvanth, {}, 10);
  std::map<DeviceId, context_detail::Entry<Unit>>& entries = context_detail::table<Unit>();
  int unheld = 0;
  for (int round = 0; round < 21; ++round) {
    // The chips the tests above leave free, each NPU opened anew: the last round's is closed.
    const DeviceId pair{static_cast<uint8_t>(3 + round % 7), 0, 1};
    {
      const std::lock_guard lock(context_detail::registry_mutex());
      entries.erase(pair);
    }
    std::atomic<bool> returned = false;
    std::atomic<bool> looked = false;
    std::thread requester([&] {
      base::Result<ContextHandle<Unit>, DeviceError> handle = get_or_init<Unit>(logical({pair}, 1), Mesh());
      EXPECT_TRUE(handle) << fmt::format("{}", handle.error());
      returned = true;
      while (!looked) std::this_thread::yield();  // the handle outlives the looking
    });
    while (!returned) {
      if (!context_detail::registry_mutex().try_lock()) continue;
      const auto entry = entries.find(pair);
      if (entry != entries.end() && entry->second.device.use_count() == 1) ++unheld;
      context_detail::registry_mutex().unlock();
    }
    looked = true;
    requester.join();
  }
  EXPECT_EQ(unheld, 0) << "times the registry was free while the NPUs just opened were held by nothing else";
  // Closed again: later tests of the program open these chips' NPUs.
  const std::lock_guard lock(context_detail::registry_mutex());
  entries.clear();
}

}  // namespace
}  // namespace device_runtime::test
