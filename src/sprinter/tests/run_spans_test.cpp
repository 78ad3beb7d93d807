// The telemetry spans of a sprint run: which spans a run opens, with their fields, nested in
// one another, and all of them closed once the run has returned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sprinter_run.h"
#include "sprinter/tests/host_support.h"
#include "sprinter/tests/span_capture.h"
#include "sprinter/tests/sprint_support.h"

namespace sprinter {
namespace {

using test::SpanCapture;

// x -> A -> a -> B -> b, adding 1 and 2, as one sequential sprint.
std::shared_ptr<DataflowSprint> two_steps(test::Runs runs = test::Runs::Awaited) {
  // The tensors come first because the supertasks refer to them: a is the output of A and the
  // input of B, which fixes their order. Both supertasks get the same `runs`, so either both
  // finish at once or both have to be awaited.
  SprintBuilder builder;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  const TensorRef a = *builder.add_tensor(test::byte_pool(2));
  const TensorRef b = *builder.add_tensor(test::byte_pool(2));
  (void)builder.add_supertask(std::make_shared<test::AddBytes>(1, runs),
                              *builder.check_supertask_io(std::vector{x}, std::vector{a}));
  (void)builder.add_supertask(std::make_shared<test::AddBytes>(2, runs),
                              *builder.check_supertask_io(std::vector{a}, std::vector{b}));
  (void)builder.set_inputs(std::vector{x});
  (void)builder.set_outputs(std::vector{b});
  return *DataflowSprint::build_sequential(std::move(builder));
}

// The spans of one run of two_steps: B writes b straight into the caller's output, which no
// copy follows.
constexpr const char* kTwoStepsTree =
    "run name=Sprinter::run cat=Sprinter\n"
    "  Run::run_as_async cat=Sprinter name=Run::run_as_async\n"
    "    execute name=SequentialSprint::execute cat=Sprinter input_len=1 output_len=1\n"
    "      Run::run_as_async cat=Sprinter name=Run::run_as_async\n"
    "      Run::run_as_async cat=Sprinter name=Run::run_as_async\n";

TEST(RunSpans, ASequentialSprintRunNestsItsUnitsInsideExecuteInsideTheRun) {
  const std::shared_ptr<DataflowSprint> sprint = two_steps();
  // The capture starts after the sprint is built, so the tree holds only the spans of the run.
  const SpanCapture capture;
  const SprintOutcome outcome = test::run(Sprinter::run(*sprint, {test::host_buffer({1, 2})}));
  ASSERT_TRUE(outcome);
  // Each byte passes both steps: 1 + 1 + 2 = 4 and 2 + 1 + 2 = 5.
  EXPECT_EQ(test::bytes_of(outcome->at(0)), (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(capture.tree(), kTwoStepsTree);
  // The tree shows how the spans nested, and this count shows that each of them was closed again.
  EXPECT_EQ(capture.open(), 0u);
}

TEST(RunSpans, ARunOnTheCallingThreadOpensTheSpansOfItsTask) {
  const std::shared_ptr<DataflowSprint> sprint = two_steps(test::Runs::AtOnce);
  // Kept outside the block, because the first capture must be gone before the second one starts;
  // each then sees a single run.
  std::string in_task;
  {
    const SpanCapture capture;
    ASSERT_TRUE(test::run(Sprinter::run(*sprint, {test::host_buffer({1, 2})})));
    in_task = capture.tree();
  }
  const SpanCapture capture;
  // Both supertasks finish without waiting, so the call is already complete when it returns. The
  // value may be taken only after finished() has confirmed this.
  base::async::Started<SprintOutcome> call =
      Sprinter::run(*sprint, {test::host_buffer({1, 2})}, base::async::RunsOn::CallingThread);
  ASSERT_TRUE(call.finished());
  const SprintOutcome outcome = std::move(call).value();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(test::bytes_of(outcome->at(0)), (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(capture.tree(), in_task);
  // The constant is checked as well, since two equal trees could both be wrong.
  EXPECT_EQ(capture.tree(), kTwoStepsTree);
  EXPECT_EQ(capture.open(), 0u);
}

TEST(RunSpans, ASupertaskRunOnTheExecutorsThreadsIsInsideTheRunToo) {
  // x -> A -> a and x -> B -> b: A runs in the caller's task, B on the sprint's runtime.
  SprintBuilder builder;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  const TensorRef a = *builder.add_tensor(test::byte_pool(1));
  const TensorRef b = *builder.add_tensor(test::byte_pool(1));
  // Both supertasks read x and neither reads the other's output, so they may run at the same time.
  for (const TensorRef output : {a, b}) {
    (void)builder.add_supertask(std::make_shared<test::AddBytes>(1),
                                *builder.check_supertask_io(std::vector{x}, std::vector{output}));
  }
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  ASSERT_TRUE(builder.set_outputs(std::vector{a, b}));
  // Built with build() rather than build_sequential(), so the expected tree has no execute span
  // and both unit spans lie directly under the run. Their lines are identical, which keeps the
  // text the same whichever supertask starts first.
  std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build(std::move(builder));
  const SpanCapture capture;
  EXPECT_TRUE(test::run(Sprinter::run(*sprint, {test::host_buffer({1})})));
  // The sprint goes before the tree is read, so the checks see the spans as they stand once it has
  // been destroyed. This is why the pointer is not const here, unlike in the other tests.
  sprint.reset();
  EXPECT_EQ(capture.tree(),
            "run name=Sprinter::run cat=Sprinter\n"
            "  Run::run_as_async cat=Sprinter name=Run::run_as_async\n"
            "  Run::run_as_async cat=Sprinter name=Run::run_as_async\n");
  EXPECT_EQ(capture.open(), 0u);
}

TEST(RunSpans, ARefusedRunHasItsSpanAndNothingInside) {
  const std::shared_ptr<DataflowSprint> sprint = two_steps();
  const SpanCapture capture;
  // The sprint has one input and gets none. The refusal comes back as a failed outcome, after the
  // outer span was opened but before any supertask ran.
  EXPECT_FALSE(test::run(Sprinter::run(*sprint, {})));
  EXPECT_EQ(capture.tree(), "run name=Sprinter::run cat=Sprinter\n");
  EXPECT_EQ(capture.open(), 0u);
}

}  // namespace
}  // namespace sprinter
