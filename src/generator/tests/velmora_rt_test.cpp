// The NPU backend's device steps on the emulated card (two chips): the relation report of the
// opened cores, the KV-cache blocks their free DRAM holds, and the per-core buffer windows of a
// program run's profile collection.
#include "generator/backend/velmora_rt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/testing/panic_message.h"
#include "generator/backend/buffer_windows.h"
#include "generator/tests/event_recorder.h"
#include "hal2/testing/process_tree.h"
#include "sprinter/npu/core.h"
#include "sprinter/npu/core_table.h"

namespace generator {
namespace {

using base::testing::panic_message;

// Log target used to pick out the backend's lines and to build the expected ones.
constexpr const char* kTarget = "velmora_generator::backend::velmora_rt";

// The recorded events of the backend's own target.
std::vector<std::string> reported(const test::RecordedEvents& events) {
  std::vector<std::string> lines;
  for (const std::string& line : events.lines()) {
    if (line.find(kTarget) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Starts from a new emulated tree of two chips and opens the groups, one core per group entry. A
// failure is recorded and gives an empty vector, so callers that index the result check its size
// first.
std::vector<sprinter::NpuCore> open(std::vector<sprinter::CoreGroup> groups) {
  hal2::testing::ProcessTree::open(2);
  auto opened = open_reported_cores(groups);
  if (!opened) ADD_FAILURE() << fmt::format("{}", opened.error());
  return opened ? *opened : std::vector<sprinter::NpuCore>{};
}

TEST(VelmoraRt, RelationsOfEveryOrderedPairOfOpenedCores) {
  base::log::set_max_level(base::log::LevelFilter::Trace);
  {
    const test::RecordedEvents events;
    // One core has no partner, so no relation is reported.
    EXPECT_EQ(open({{{sprinter::NpuDevice{0, 0, 0}}, {}}}).size(), 1u);
    EXPECT_TRUE(reported(events).empty());
  }
  {
    const test::RecordedEvents events;
    // The three fields of a device are the chip, the first PE and the last PE: {0, 4, 4} prints as
    // npu:0:4 and {1, 0, 3} as npu:1:0-3.
    const auto cores = open(
        {{{sprinter::NpuDevice{0, 4, 4}, sprinter::NpuDevice{0, 5, 5}}, {}}, {{sprinter::NpuDevice{1, 0, 3}}, {}}});
    ASSERT_EQ(cores.size(), 3u);
    // Three cores give 3 * 2 = 6 ordered pairs, listed by first core and then by second. The two
    // cores on chip 0 are unified and logged at INFO, while pairs across chips are logged at
    // TRACE, which is why the level is raised.
    const std::vector<std::string> expected{
        fmt::format("INFO {}: npu:0:4 is memory-unified with npu:0:5", kTarget),
        fmt::format("TRACE {}: npu:0:4 is not related to npu:1:0-3", kTarget),
        fmt::format("INFO {}: npu:0:5 is memory-unified with npu:0:4", kTarget),
        fmt::format("TRACE {}: npu:0:5 is not related to npu:1:0-3", kTarget),
        fmt::format("TRACE {}: npu:1:0-3 is not related to npu:0:4", kTarget),
        fmt::format("TRACE {}: npu:1:0-3 is not related to npu:0:5", kTarget),
    };
    EXPECT_EQ(reported(events), expected);
  }
  {
    // A refused opening (a core of a live range) reports nothing. PE 2: the process keeps a
    // released core open with its mesh, and a later test opens PEs 6 and 7 together.
    const auto held = open({{{sprinter::NpuDevice{0, 2, 2}}, {}}});
    const test::RecordedEvents events;
    // PEs 2 to 3 overlap PE 2, which stays open for as long as held is alive.
    const sprinter::CoreGroup overlapping[] = {{{sprinter::NpuDevice{0, 2, 3}}, {}}};
    EXPECT_FALSE(static_cast<bool>(open_reported_cores(overlapping)));
    EXPECT_TRUE(reported(events).empty());
  }
  base::log::set_max_level(base::log::LevelFilter::Info);
}

TEST(VelmoraRt, BlocksFitTheFreeDramOfEveryCore) {
  const auto cores = open({{{sprinter::NpuDevice{0, 0, 3}}, {}}, {{sprinter::NpuDevice{1, 0, 3}}, {}}});
  ASSERT_EQ(cores.size(), 2u);
  const sprinter::Device a = sprinter::NpuDevice{0, 0, 3};
  const sprinter::Device b = sprinter::NpuDevice{1, 0, 3};
  const std::uint64_t free_a = npu_free_bytes(a);
  EXPECT_EQ(free_a, cores[0]->allocator().available());
  EXPECT_GT(free_a, 0u);
  // A block needs its share on both cores, so the smaller quotient decides. Shifting by 20 and 21
  // divides by 1 MiB and 2 MiB and rounds down.
  EXPECT_EQ(npu_num_blocks({{a, 1 << 20}, {b, 2 << 20}}), std::min(free_a >> 20, npu_free_bytes(b) >> 21));
  // No devices means no blocks, rather than an unbounded minimum.
  EXPECT_EQ(npu_num_blocks({}), 0u);
  // A block one byte larger than the free memory does not fit even once.
  EXPECT_EQ(npu_num_blocks({{a, free_a + 1}}), 0u);
  // 10 GiB and 8 GiB free.
  const auto sized = [&](const sprinter::Device& device) -> std::uint64_t {
    return (device == a ? 10ull : 8ull) << 30;
  };
  // 10 GiB holds 10240 blocks of 1 MiB and 8 GiB holds 8192, so the second card is the limit.
  EXPECT_EQ(blocks_fitting({{a, 1 << 20}, {b, 1 << 20}}, sized), 8192u);
  // Doubling the block on the 8 GiB card halves its count to 4096, while the first card still has
  // room for 10240.
  EXPECT_EQ(blocks_fitting({{a, 1 << 20}, {b, 2 << 20}}, sized), 4096u);
  // A host device is a caller error here and panics instead of counting as zero.
  EXPECT_EQ(panic_message([&] { (void)npu_num_blocks({{sprinter::Device::host(), 1}}); }),
            "internal error: entered unreachable code: Only NPU devices are supported");
}

TEST(VelmoraRt, TheFormOpensItsRowsAndAllocatesCacheTensorsInDeviceMemory) {
  hal2::testing::ProcessTree::open(2);
  VelmoraRtBackend form(nullptr);
  const DeviceRow rows[] = {{{Device::npu(1, 0, 3)}}};
  ASSERT_TRUE(static_cast<bool>(form.open_devices(rows)));
  const sprinter::Device card = sprinter::NpuDevice{1, 0, 3};
  // Read before the allocation, so that the difference below shows exactly what the tensor took.
  const std::uint64_t free = npu_free_bytes(card);
  EXPECT_EQ(form.num_blocks({{card, 1 << 20}}), free >> 20);
  const UntypedShapedTensor tensor = form.alloc(*sprinter::TensorLayout::contiguous({1000, 64}), DType::F16, card);
  EXPECT_EQ(tensor.buffer.device(), card);
  // The length counts elements: 1000 * 64 = 64000. At two bytes each that is 128000 bytes, exactly
  // 500 units of 256, so rounding adds nothing to the amount taken.
  EXPECT_EQ(tensor.buffer.len(), 64000u);
  EXPECT_EQ(npu_free_bytes(card), free - 128000) << "taken from the card's free DRAM, in whole 256-byte units";
  // PEs 0 to 1 lie inside the 0 to 3 range the form opened above, so this row must be refused.
  const DeviceRow in_use[] = {{{Device::npu(1, 0, 1)}}};
  const auto refused = form.open_devices(in_use);
  ASSERT_FALSE(refused);
  // Finding the text at position 0 makes this a prefix check; the rest of the message is free to
  // vary.
  EXPECT_EQ(refused.error().display().rfind("device error: ", 0), 0u) << refused.error().display();
}

TEST(VelmoraRt, PipelineDevicesResolveToCoresAndHostReferences) {
  hal2::testing::ProcessTree::open(2);
  PipelineGraph graph;
  graph.devices.insert("d1", Device::npu(1, 0, 3));
  graph.devices.insert("d0", Device::cpu());
  ASSERT_TRUE(static_cast<bool>(resolve_pipeline_devices(graph)));
  ASSERT_EQ(graph.device_handles.size(), 2u);
  // Handles follow insertion order, not name order: d1 was inserted before d0.
  EXPECT_EQ(graph.device_handles[0].first, "d1");
  EXPECT_EQ(graph.device_handles[0].second.device(), (sprinter::Device{sprinter::NpuDevice{1, 0, 3}}));
  EXPECT_FALSE(graph.device_handles[1].second.device().is_npu());

  graph.devices.insert("d9", Device::npu(7, 0, 0));  // no such chip
  const auto refused = resolve_pipeline_devices(graph);
  ASSERT_FALSE(static_cast<bool>(refused));
  // A device that cannot be opened comes back as a pipeline error of kind Device, with a readable
  // message, and does not panic.
  EXPECT_EQ(refused.error().kind, BadPipelineKind::Device);
  EXPECT_FALSE(refused.error().display().empty());
}

TEST(VelmoraRt, PerCoreBufferWindows) {
  const auto owner = std::make_shared<int>(1);
  const auto second = std::make_shared<int>(2);
  const std::vector<ProgramBufferRecord> buffers{
      {1, std::vector<sprinter::Subspan>{{0, 16}, {16, 16}}, owner, second},
      {0, std::vector<sprinter::Subspan>{{0, 8}, {8, 8}}, owner, owner},  // no marker
      {3, std::nullopt, owner, owner},                                    // no span table
  };
  const sprinter::Span base{1000, 64};
  // The outer index is the core and the inner one the buffer. Only the first record has both a
  // marker and a span table; its offsets 0 and 16 are added to the base address 1000.
  const std::vector<std::vector<sprinter::Span>> expected{{{1000, 16}}, {{1016, 16}}};
  EXPECT_EQ(per_core_buffer_windows(buffers, base, 0, 2), expected);
  // An empty core range gives an empty result, even though core 3 lies past the two-entry table.
  EXPECT_TRUE(per_core_buffer_windows(buffers, base, 3, 3).empty());
  // Taken after the records are built, so the later count shows just the references added by the
  // returned owners.
  const long held = owner.use_count();
  const std::vector<BufferOwners> owners = marked_buffer_owners(buffers);
  // The same two conditions select the owners, so the unmarked record and the one without a table
  // are left out.
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].first, owner);
  EXPECT_EQ(owners[0].second, second);
  EXPECT_EQ(owner.use_count(), held + 1);
  // The three references are the local variable, the buffer record and the returned pair.
  EXPECT_EQ(second.use_count(), 3);

  const std::vector<ProgramBufferRecord> last{{1, std::vector<sprinter::Subspan>{{48, 16}}, owner, owner}};
  // 48 + 16 = 64 ends exactly at the end of the base span, which is still allowed.
  EXPECT_EQ(per_core_buffer_windows(last, {0, 64}, 0, 1)[0][0], (sprinter::Span{48, 16}));
  const std::vector<ProgramBufferRecord> past{{1, std::vector<sprinter::Subspan>{{49, 16}}, owner, owner}};
  // 49 + 16 = 65 passes the 64-byte base by one. The message prints the offset and length in
  // hexadecimal, 0x31 and 0x10.
  EXPECT_EQ(panic_message([&] { (void)per_core_buffer_windows(past, {0, 64}, 0, 1); }),
            "<Span(DRAM) 64 [0x0..40)>.slice(0x31+10) out of bounds");
  // Core 1 has no entry in a table of one span, so the panic names the core and not a slice.
  EXPECT_EQ(panic_message([&] { (void)per_core_buffer_windows(past, {0, 64}, 1, 2); }),
            "core 1 is outside the span table of 1 cores");
}

}  // namespace
}  // namespace generator
