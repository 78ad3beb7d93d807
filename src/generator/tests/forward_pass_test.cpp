/*
 * Runs forward passes on the mock backend and on a hand-built one, checking which buffer ends up
 * in which place. The first test builds a backend from one prefill pipeline, then sends the same
 * tensors through process_input and forward, comparing storage identity instead of contents. It
 * also reads the recorded spans and the panic texts of two bad segment lookups. The second
 * assembles a PreparedBackend around a runnable that records the temporaries it receives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "generator/backend/mock/mock_backend.h"
#include "generator/tests/backend_fixtures.h"
#include "generator/tests/event_recorder.h"

namespace generator {
namespace {

using base::testing::panic_message;
using test::kCard;
using test::kCardDevice;

// The function-local static is built on the first call and then shared, so both tests block on the
// same two-thread runtime.
base::async::Runtime& forward_runtime() {
  static base::async::Runtime shared(2);
  return shared;
}

// `len` counts elements, not bytes: 64 of F32 fill the shape {1, 1, 64}. Each call allocates anew,
// so two windows never share storage and a storage comparison tells them apart.
sprinter::Buffer window(DType dtype, std::uint64_t len) {
  return sprinter::Buffer::allocate(dtype, len, sprinter::Device::host())->slice(0, len);
}

// A prefill pipeline whose two outputs sort otherwise than the names they stand for: segment
// tensor "a" is output "y", "b" is "x".
std::vector<Pipeline> crossed_outputs() {
  std::vector<Pipeline> pipelines;
  pipelines.push_back(test::PipelineBuilder("toy-kv0-b1-attn4", kCard)
                          .input({"input_ids", {1, 4}})
                          .input({"position_ids", {1, 4}})
                          .output({"a", {1, 1, 64}, DType::F32, "y"})
                          .output({"b", {1, 1, 64}, DType::F32, "x"})
                          .build());
  return pipelines;
}

TEST(ForwardPass, OutputsComeBackInThePipelinesOrder) {
  const std::vector<Pipeline> pipelines = crossed_outputs();
  const HfConfig hf = test::hf_config(1);
  const auto config = test::generator_config("other");
  MockBackend mock;
  auto backend = test::build_backend(mock, pipelines, hf, config);
  ASSERT_TRUE(backend) << backend.error().display();
  const PreparedBackend& prepared = *backend->prepared;
  const PipelineInfo& info = prepared.models.models.at(0).pipelines.at(0);
  // Names come back sorted, not in declaration order: "y" was declared first, yet "x" takes
  // position 0.
  EXPECT_EQ(info.output_names, (std::vector<std::string>{"x", "y"}));

  // Three action tensors: the bindings take input_ids (0) and position_ids (1) only.
  std::vector<UntypedShapedTensor> tensors;
  for (int i = 0; i < 3; ++i) tensors.push_back(UntypedShapedTensor{{1, 4}, 0, {}, window(DType::I32, 4)});
  // Taken before the call so that the check below can tell the same storage handed through from a
  // copy.
  const auto input_storage = tensors[1].buffer.storage();
  const std::vector<sprinter::Buffer> inputs = process_input(prepared, 0, kCardDevice, tensors);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1].storage(), input_storage);

  // The context receives the outputs as {a, b}, in segment tensor order. The result must be in x,
  // y order, so b is expected at 0 and a at 1.
  const sprinter::Buffer a = window(DType::F32, 64);
  const sprinter::Buffer b = window(DType::F32, 64);
  ForwardTaskContext context = new_forward_task_context(0, kCardDevice, AcquiredBuffers{tensors, {a, b}, {3}});
  // Installed after the backend is built, so only spans from the pass onwards are recorded.
  const test::RecordedEvents events;
  const ForwardOutcome outcome = base::async::block_on(
      forward_runtime(), forward(backend->prepared, std::move(context), ForwardTracingMeta{true, {1, 7}, 2, {}, {}}));
  const std::vector<std::string> parents = events.span_parents();
  EXPECT_NE(std::find(parents.begin(), parents.end(), "process_input in forward"), parents.end())
      << "the inputs are prepared inside the pass's span";
  const auto spans = events.named_spans();
  // Other spans, such as process_input, are recorded too, hence the search. Entry 0 is "target
  // name" and the creation fields follow, so entry 1 is the first field.
  const auto forward_span = std::find_if(spans.begin(), spans.end(),
                                         [](const auto& span) { return span.front() == "telemetry_backend forward"; });
  ASSERT_NE(forward_span, spans.end());
  EXPECT_EQ((*forward_span)[1],
            "forward_tracing_meta=Some(ForwardTracingMeta { is_prefill: true, sample_ids: [SampleId(1), SampleId(7)], "
            "batch_size: 2, sparse_select_ratio: None })");
  const auto* outputs = std::get_if<std::vector<UntypedShapedTensor>>(&outcome);
  ASSERT_NE(outputs, nullptr) << "one segment: the pass is done";
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].buffer.storage(), b.storage()) << "output x, written by segment tensor b";
  EXPECT_EQ((*outputs)[1].buffer.storage(), a.storage());
  EXPECT_EQ((*outputs)[0].shape, (std::vector<std::uint64_t>{1, 1, 64}));

  // Segment 1 of pipeline 0 trips the single-segment assertion, not the lookup failure expected
  // below.
  EXPECT_EQ(panic_message([&] {
              (void)base::async::block_on(forward_runtime(), run_segment(backend->prepared, 0, 1, kCardDevice, {}, {},
                                                                         std::nullopt));
            }),
            "assertion `left == right` failed: only 1seg models are supported now\n  left: 1\n right: 0");
  // Segment 0 passes that assertion, so the unknown pipeline 5 is what fails, and the text names
  // the whole key.
  EXPECT_EQ(panic_message([&] {
              (void)base::async::block_on(forward_runtime(), run_segment(backend->prepared, 5, 0, kCardDevice, {}, {},
                                                                         std::nullopt));
            }),
            "No prepared segment for (PipelineId(5), SegmentId(0), Device::npu_fused(0, 0..=3))");
}

// A segment that needs 512 bytes of host memory as its temporary buffer.
class TempUser final : public Runnable {
 public:
  base::Result<TempBytes, GeneratorError> calculate_temp_bytes(std::vector<sprinter::DeviceRef>,
                                                              std::vector<sprinter::DeviceRef>) override {
    return TempBytes{{sprinter::Device::host(), 512}};
  }
  // Finishes without suspending. `seen` needs no lock because the test blocks on each run before
  // starting the next.
  base::async::Task<void> run(std::span<const sprinter::Buffer>, std::span<const sprinter::Buffer>,
                              std::span<const sprinter::Buffer> temps, const SegmentTensors&,
                              std::optional<ForwardTracingMeta>) override {
    seen.push_back(temps.size());
    co_return;
  }
  std::optional<std::uint64_t> estimated_cycle() const override { return std::nullopt; }
  std::string debug_text() const override { return "TempUser"; }
  std::vector<std::size_t> seen;
};

TEST(ForwardPass, ARunGivesItsTemporaryBuffersBack) {
  auto runnable = std::make_shared<TempUser>();
  // The pool and the segment map must both be filled under this key, which matches the pipeline,
  // segment and device given to run_segment.
  const SegmentKey key{0, 0, kCardDevice};
  NpuBufferPoolBuilder builder;
  const TempBytes needs = *runnable->calculate_temp_bytes({}, {});
  builder.add_segment(key, needs);
  auto backend = std::make_shared<PreparedBackend>(PreparedBackend{{}, {}, 0, std::move(builder).build(1)});
  backend->segments.emplace(key, std::make_shared<PreparedSegment>(PreparedSegment{{}, runnable}));
  // The pool is built with a count of 1, so a run that kept its buffer would leave none for the
  // next.
  for (int run = 0; run < 3; ++run) {
    (void)base::async::block_on(forward_runtime(), run_segment(backend, 0, 0, kCardDevice, {}, {}, std::nullopt));
  }
  EXPECT_EQ(runnable->seen, (std::vector<std::size_t>{1, 1, 1})) << "one buffer in the pool serves every run";
}

}  // namespace
}  // namespace generator
