#include "generator/backend/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/panic_message.h"

namespace generator {
namespace {

using base::testing::panic_message;
using sprinter::NpuDevice;
using T = sprinter::BufferElementType;

const sprinter::Device kFirst = NpuDevice{0, 0, 0};
const sprinter::Device kSecond = NpuDevice{1, 0, 0};

struct NamedTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  T dtype = T::F32;
};

PipelineInfo pipeline(PipelineId id, const std::vector<NamedTensor>& inputs, const std::vector<NamedTensor>& outputs) {
  PipelineInfo info{.id = id};
  for (const NamedTensor& t : inputs) {
    info.input_names.push_back(t.name);
    info.metadata.tensors.inputs[t.name] = {{0}, t.shape, t.dtype};
  }
  for (const NamedTensor& t : outputs) {
    info.output_names.push_back(t.name);
    info.metadata.tensors.outputs[t.name] = {{0}, t.shape, t.dtype};
  }
  return info;
}

ModelTable table(std::vector<PipelineInfo> pipelines, std::vector<sprinter::Device> devices = {kFirst, kSecond}) {
  ModelTable models;
  models[0] = PreparedModel{attention_kind::Others{}, std::move(pipelines), std::move(devices)};
  return models;
}

TEST(BufferPool, SharesBuffersByRankWithinElementType) {
  // Sizes 100 and 50 in one pipeline, 80, 60 and 10 in the other: three f32 buffers of 100, 60
  // and 10 elements; the i32 input gets a buffer of its own.
  const ModelTable models = table({pipeline(1, {{"a", {10, 10}}, {"ids", {4}, T::I32}}, {{"b", {50}}}),
                                   pipeline(2, {{"c", {80}}, {"d", {6, 10}}}, {{"e", {10}}})});
  BufferPool pool = *BufferPool::build(models, 2);
  const AcquiredBuffers second = pool.acquire_buffers(2, kFirst);
  ASSERT_EQ(second.inputs.size(), 2u);
  EXPECT_EQ(second.inputs[0].buffer.len(), 80u);
  EXPECT_GE(second.inputs[0].buffer.storage()->len(), 100u);
  EXPECT_EQ(second.inputs[1].buffer.len(), 60u);
  EXPECT_EQ(second.inputs[1].shape, (std::vector<std::uint64_t>{6, 10}));
  EXPECT_EQ(second.outputs.at(0).len(), 10u);
  EXPECT_EQ(second.permit, BufferPermit{1});
  const AcquiredBuffers first = pool.acquire_buffers(1, kFirst);
  EXPECT_EQ(first.permit, BufferPermit{0});
  EXPECT_EQ(first.inputs[0].buffer.len(), 100u);
  EXPECT_EQ(first.inputs[1].buffer.ty(), T::I32);
  // Buffers are per slot: slot 0's largest buffer is not slot 1's.
  EXPECT_NE(first.inputs[0].buffer.storage(), second.inputs[0].buffer.storage());
}

TEST(BufferPool, EqualSizesGiveTheOutputTheLowerIndex) {
  const ModelTable models = table({pipeline(1, {{"x", {8}}}, {{"y", {8}}}), pipeline(2, {{"z", {8}}}, {})});
  BufferPool pool = *BufferPool::build(models, 1);
  const AcquiredBuffers one = pool.acquire_buffers(1, kFirst);
  pool.release_buffers({1, kFirst, one.permit});
  const AcquiredBuffers two = pool.acquire_buffers(2, kFirst);
  // z is ranked first in its pipeline, as y (the output) was in the other.
  EXPECT_EQ(two.inputs[0].buffer.storage(), one.outputs[0].storage());
}

TEST(BufferPool, SlotsAreTakenLastInFirstOutPerDevice) {
  BufferPool pool = *BufferPool::build(table({pipeline(1, {{"x", {8}}}, {})}), 3);
  EXPECT_EQ(pool.acquire_buffers(1, kFirst).permit, BufferPermit{2});
  EXPECT_EQ(pool.acquire_buffers(1, kFirst).permit, BufferPermit{1});
  pool.release_buffers({1, kFirst, {2}});
  EXPECT_EQ(pool.acquire_buffers(1, kFirst).permit, BufferPermit{2});
  EXPECT_EQ(pool.acquire_buffers(1, kFirst).permit, BufferPermit{0});
  EXPECT_EQ(panic_message([&] { pool.acquire_buffers(1, kFirst); }), "host buffer pool exhausted");
  EXPECT_EQ(pool.acquire_buffers(1, kSecond).permit, BufferPermit{2});
  EXPECT_EQ(panic_message([&] { pool.acquire_buffers(7, kSecond); }), "no entry found for key");
  EXPECT_EQ(panic_message([&] { pool.acquire_buffers(7, NpuDevice{2, 0, 0}); }),
            "the host buffer pool has no slots for npu:2:0");

  pool.release_buffers({1, kSecond, {2}});
  EXPECT_EQ(panic_message([&] { pool.release_buffers({1, kSecond, {2}}); }),
            "host buffer pool: BufferPermit(2) of npu:1:0 released twice");
  EXPECT_EQ(panic_message([&] { pool.release_buffers({1, kSecond, {3}}); }),
            "host buffer pool: BufferPermit(3) is no slot of npu:1:0 (3 slots)");

  BufferPool empty = *BufferPool::build(table({pipeline(1, {{"x", {8}}}, {})}), 0);
  EXPECT_EQ(panic_message([&] { empty.acquire_buffers(1, kFirst); }), "host buffer pool exhausted");
}

TEST(BufferPool, RefusesNamesWithoutTheirTensor) {
  PipelineInfo twice = pipeline(4, {{"x", {8}}}, {});
  twice.input_names.push_back("x");
  PipelineInfo missing = pipeline(5, {{"x", {8}}}, {});
  missing.input_names.push_back("w");
  for (const auto& [info, text] : {std::pair{twice, "Failed to build pipeline: pipeline 4: input tensor 'x' is listed "
                                                    "twice or missing from the metadata"},
                                   std::pair{missing, "Failed to build pipeline: pipeline 5: input tensor 'w' is listed "
                                                      "twice or missing from the metadata"}}) {
    const auto built = BufferPool::build(table({info}), 1);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), text);
  }
}

TEST(BufferSlots, ListsSetAfterSetAndReplaces) {
  DeviceSlotTable slots;
  const std::vector<BufferSlot> specs{{T::F32, 4}, {T::I32, 2}};
  assign_device_slots(slots, kFirst, specs, 3);
  const std::vector<BufferSlot> expected{specs[0], specs[1], specs[0], specs[1], specs[0], specs[1]};
  EXPECT_EQ(slots.at(kFirst), expected);
  assign_device_slots(slots, kFirst, specs, 0);
  EXPECT_TRUE(slots.at(kFirst).empty());
  EXPECT_EQ(debug_text(ActionContext{3, kFirst, {2}}),
            "ActionContext { pipeline_id: PipelineId(3), device: Device::npu(0, 0), permit: BufferPermit(2) }");
}

}  // namespace
}  // namespace generator
