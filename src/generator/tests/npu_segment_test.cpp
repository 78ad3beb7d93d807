/*
 * Checks a segment's run and the allocation helper without any card, using host buffers
 * throughout. The run is given wrong numbers of inputs and must panic with the counts, inside a
 * span that shows the tracing metadata. The helper is checked for its rounding, the shape it keeps
 * and the error it returns for a size that cannot be had.
 */
#include "generator/backend/npu_segment.h"

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/testing/panic_message.h"
#include "generator/tests/event_recorder.h"

namespace generator {
namespace {

using base::testing::panic_message;

TEST(NpuSegment, RunsRefuseOtherCountsOfBuffersBeforeLocking) {
  NpuSegment segment(std::make_shared<sprinter::RunProgram>(2), std::nullopt);
  EXPECT_EQ(segment.estimated_cycle(), std::nullopt);
  SegmentTensors tensors;
  const auto layout = *sprinter::TensorLayout::contiguous({4});
  // Two bindings, so a run has to bring exactly two input buffers.
  tensors.inputs = {TensorBinding{"a", layout, "a", 0, DType::F32}, TensorBinding{"b", layout, "b", 1, DType::F32}};
  const sprinter::Buffer buffer = *sprinter::Buffer::allocate(DType::F32, 4, sprinter::Device::host());
  base::async::Runtime runtime(1);
  const auto run_with = [&](std::size_t count) {
    // The same buffer is repeated, since only the number of entries matters here.
    const std::vector<sprinter::Buffer> inputs(count, buffer);
    return panic_message([&] { base::async::block_on(runtime, segment.run(inputs, {}, {}, tensors, std::nullopt)); });
  };
  // Too many is reported as one more than expected "or more", while too few is given exactly.
  EXPECT_EQ(run_with(3), "an incorrect number of input tensors is given for sprinter: expected 2, got 3 or more");
  EXPECT_EQ(run_with(1), "an incorrect number of input tensors is given for sprinter: expected 2, got 1");

  // The counts are checked inside the run's span, which shows the tracing metadata.
  const test::RecordedEvents events;
  // No inputs against two bindings panics as well, but the span has been opened by then.
  EXPECT_NE(panic_message([&] {
              base::async::block_on(runtime,
                                    segment.run({}, {}, {}, tensors, ForwardTracingMeta{false, {3, 4}, 2, {}, 0.25F}));
            }),
            "<no panic>");
  ASSERT_EQ(events.named_spans().size(), 1u);
  EXPECT_EQ(events.named_spans()[0],
            (std::vector<std::string>{"telemetry_core run", "temps=[]",
                                      "forward_tracing_meta=Some(ForwardTracingMeta { is_prefill: false, sample_ids: "
                                      "[SampleId(3), SampleId(4)], batch_size: 2, sparse_select_ratio: "
                                      "Some(Greedy(0.25)) })",
                                      "name=Segment<RunProgram>::run", "cat=Generator"}));
}

TEST(NpuSegment, AllocationsCoverTheLayoutsExtentInWholeUnits) {
  const sprinter::DeviceRef host(sprinter::HostRef{});
  const auto plain = *sprinter::TensorLayout::contiguous({2, 3});
  // Six floats take 24 bytes, rounded up to 256, which is 64 floats; six U8 elements also round up
  // to 256 bytes and so give a length of 256.
  EXPECT_EQ(npu_alloc(plain, DType::F32, host)->buffer.len(), 64u);
  EXPECT_EQ(npu_alloc(plain, DType::U8, host)->buffer.len(), 256u);
  const auto tensor = *npu_alloc(plain, DType::F32, host);
  // The shape stays that of the layout; the rounding shows in the buffer's length only.
  EXPECT_EQ(tensor.shape, (std::vector<std::uint64_t>{2, 3}));
  // 2^60 floats are 2^62 bytes, which still fits in 64 bits, so the size is computed without
  // wrapping and it is the allocation that is refused.
  const auto huge = *sprinter::TensorLayout::contiguous({1ull << 40, 1ull << 20});
  const auto refused = npu_alloc(huge, DType::F32, host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().rfind("runtime error: fail to allocate buffers: Cannot allocate: ", 0), 0u)
      << refused.error().display();
}

}  // namespace
}  // namespace generator
