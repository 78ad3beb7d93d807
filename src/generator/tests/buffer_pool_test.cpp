/*
 * Checks how the host buffer pool lays out shared buffers and how its slots are taken and
 * returned. At build, the tensors of each pipeline are ranked by size within their element type,
 * and pipelines share one buffer per rank in every slot. Acquiring takes a free slot of the device
 * and returns views cut to the pipeline's tensor sizes, with a permit naming the slot. The same
 * permit must go back once through release_buffers before that slot can be used again.
 */
#include "generator/backend/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "generator/tests/prepared_model_fixtures.h"

namespace generator {
namespace {

using base::testing::panic_message;
using sprinter::NpuDevice;
using T = sprinter::BufferElementType;

const sprinter::Device kPoolFirst = NpuDevice{0, 0, 0};
const sprinter::Device kPoolSecond = NpuDevice{1, 0, 0};

using test::NamedTensor;

PipelineInfo pool_pipeline(PipelineId id, const std::vector<NamedTensor>& inputs, const std::vector<NamedTensor>& outputs) {
  return test::pipeline_of(id, inputs, outputs);
}

// Every table has both devices, so each test can tell a device's own slots from those of the
// other.
ModelTable pool_table(std::vector<PipelineInfo> pipelines) { return test::model_table(std::move(pipelines), {kPoolFirst, kPoolSecond}); }

TEST(BufferPool, SharesBuffersByRankWithinElementType) {
  // Sizes 100 and 50 in one pipeline, 80, 60 and 10 in the other: three f32 buffers of 100, 60
  // and 10 elements; the i32 input gets a buffer of its own.
  const ModelTable models = pool_table({pool_pipeline(1, {{"a", {10, 10}}, {"ids", {4}, T::I32}}, {{"b", {50}}}),
                                   pool_pipeline(2, {{"c", {80}}, {"d", {6, 10}}}, {{"e", {10}}})});
  BufferPool pool = *BufferPool::build(models, 2);
  const AcquiredBuffers second = pool.acquire_buffers(2, kPoolFirst);
  ASSERT_EQ(second.inputs.size(), 2u);
  // The view has the 80 elements of c, while the storage behind it is sized for a, the largest
  // tensor of that rank with 100.
  EXPECT_EQ(second.inputs[0].buffer.len(), 80u);
  EXPECT_GE(second.inputs[0].buffer.storage()->len(), 100u);
  EXPECT_EQ(second.inputs[1].buffer.len(), 60u);
  EXPECT_EQ(second.inputs[1].shape, (std::vector<std::uint64_t>{6, 10}));
  EXPECT_EQ(second.outputs.at(0).len(), 10u);
  // With two slots the higher index is handed out first, so this acquire gets 1 and the next one
  // 0.
  EXPECT_EQ(second.permit, BufferPermit{1});
  const AcquiredBuffers first = pool.acquire_buffers(1, kPoolFirst);
  EXPECT_EQ(first.permit, BufferPermit{0});
  EXPECT_EQ(first.inputs[0].buffer.len(), 100u);
  EXPECT_EQ(first.inputs[1].buffer.ty(), T::I32);
  // Buffers are per slot: slot 0's largest buffer is not slot 1's.
  EXPECT_NE(first.inputs[0].buffer.storage(), second.inputs[0].buffer.storage());
}

TEST(BufferPool, EqualSizesGiveTheOutputTheLowerIndex) {
  // x and y tie at 8 elements, and the output y goes first, so y has rank 0 and x rank 1.
  const ModelTable models = pool_table({pool_pipeline(1, {{"x", {8}}}, {{"y", {8}}}), pool_pipeline(2, {{"z", {8}}}, {})});
  BufferPool pool = *BufferPool::build(models, 1);
  const AcquiredBuffers one = pool.acquire_buffers(1, kPoolFirst);
  // The pool has a single slot, so it must be returned before the second pipeline can acquire, and
  // both then see the same storage.
  pool.release_buffers({1, kPoolFirst, one.permit});
  const AcquiredBuffers two = pool.acquire_buffers(2, kPoolFirst);
  // z is ranked first in its pipeline, as y (the output) was in the other.
  EXPECT_EQ(two.inputs[0].buffer.storage(), one.outputs[0].storage());
}

TEST(BufferPool, SlotsAreTakenLastInFirstOutPerDevice) {
  BufferPool pool = *BufferPool::build(pool_table({pool_pipeline(1, {{"x", {8}}}, {})}), 3);
  EXPECT_EQ(pool.acquire_buffers(1, kPoolFirst).permit, BufferPermit{2});
  EXPECT_EQ(pool.acquire_buffers(1, kPoolFirst).permit, BufferPermit{1});
  // Slot 2 comes back on top of the unused slot 0, so the next two acquires give 2 and then 0, and
  // the fifth finds nothing.
  pool.release_buffers({1, kPoolFirst, {2}});
  EXPECT_EQ(pool.acquire_buffers(1, kPoolFirst).permit, BufferPermit{2});
  EXPECT_EQ(pool.acquire_buffers(1, kPoolFirst).permit, BufferPermit{0});
  EXPECT_EQ(panic_message([&] { pool.acquire_buffers(1, kPoolFirst); }), "host buffer pool exhausted");
  // The other device still has all its slots, although the first one is exhausted.
  EXPECT_EQ(pool.acquire_buffers(1, kPoolSecond).permit, BufferPermit{2});
  EXPECT_EQ(panic_message([&] { pool.acquire_buffers(7, kPoolSecond); }), "no entry found for key");
  // Both the pipeline and the device are unknown here, and the device is the one reported.
  EXPECT_EQ(panic_message([&] { pool.acquire_buffers(7, NpuDevice{2, 0, 0}); }),
            "the host buffer pool has no slots for npu:2:0");

  pool.release_buffers({1, kPoolSecond, {2}});
  EXPECT_EQ(panic_message([&] { pool.release_buffers({1, kPoolSecond, {2}}); }),
            "host buffer pool: BufferPermit(2) of npu:1:0 released twice");
  // Three slots have permits 0 to 2, so 3 is the first value out of range.
  EXPECT_EQ(panic_message([&] { pool.release_buffers({1, kPoolSecond, {3}}); }),
            "host buffer pool: BufferPermit(3) is no slot of npu:1:0 (3 slots)");

  // A pool of zero slots can be built, and fails at the first acquire.
  BufferPool empty = *BufferPool::build(pool_table({pool_pipeline(1, {{"x", {8}}}, {})}), 0);
  EXPECT_EQ(panic_message([&] { empty.acquire_buffers(1, kPoolFirst); }), "host buffer pool exhausted");
}

// A name listed twice and a name without metadata fail the same check, which returns an error
// naming the pipeline and the tensor instead of panicking.
TEST(BufferPool, RefusesNamesWithoutTheirTensor) {
  PipelineInfo twice = pool_pipeline(4, {{"x", {8}}}, {});
  twice.input_names.push_back("x");
  PipelineInfo missing = pool_pipeline(5, {{"x", {8}}}, {});
  missing.input_names.push_back("w");
  for (const auto& [info, text] : {std::pair{twice, "Failed to build pipeline: pipeline 4: input tensor 'x' is listed "
                                                    "twice or missing from the metadata"},
                                   std::pair{missing, "Failed to build pipeline: pipeline 5: input tensor 'w' is listed "
                                                      "twice or missing from the metadata"}}) {
    const auto built = BufferPool::build(pool_table({info}), 1);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), text);
  }
}

TEST(BufferSlots, ListsSetAfterSetAndReplaces) {
  DeviceSlotTable slots;
  const std::vector<BufferSlot> specs{{T::F32, 4}, {T::I32, 2}};
  // Three sets of two specs give six entries, each set kept together rather than grouped by type.
  assign_device_slots(slots, kPoolFirst, specs, 3);
  const std::vector<BufferSlot> expected{specs[0], specs[1], specs[0], specs[1], specs[0], specs[1]};
  EXPECT_EQ(slots.at(kPoolFirst), expected);
  // Assigning again replaces the six entries instead of adding to them, and a count of 0 leaves
  // the device in the table with an empty list.
  assign_device_slots(slots, kPoolFirst, specs, 0);
  EXPECT_TRUE(slots.at(kPoolFirst).empty());
  EXPECT_EQ(debug_text(ActionContext{3, kPoolFirst, {2}}),
            "ActionContext { pipeline_id: PipelineId(3), device: Device::npu(0, 0), permit: BufferPermit(2) }");
}

}  // namespace
}  // namespace generator
