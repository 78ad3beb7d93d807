// Runs on the calling thread (Sprinter::run on RunsOn::CallingThread): which sprints finish
// there, their outputs and failures as a task's run gives them, and the cases where the run is
// left to the task handed back.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/panic.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sequential_sprint.h"
#include "sprinter/sprint/sprinter_run.h"
#include "sprinter/tests/host_support.h"
#include "sprinter/tests/sprint_support.h"

namespace sprinter {
namespace {

using base::async::RunsOn;
using test::Runs;

class Panicking final : public Run {
 public:
  StartedRun run(RunArgs&) const override { base::panic("unit stopped"); }
  bool runs_now() const override { return true; }
  uint8_t max_multiplicity() const override { return 1; }
  std::optional<std::string> debug_text() const override { return std::nullopt; }
};

// x -> units[0] -> ... -> output, each unit reading the previous tensor into a fresh one.
SprintBuilder chain(const std::vector<std::shared_ptr<const Run>>& units) {
  SprintBuilder builder;
  TensorRef previous = *builder.add_tensor(tensor_init::None{});
  (void)builder.set_inputs(std::vector{previous});
  for (const std::shared_ptr<const Run>& unit : units) {
    const TensorRef next = *builder.add_tensor(test::byte_pool(2));
    (void)builder.add_supertask(unit, *builder.check_supertask_io(std::vector{previous}, std::vector{next}));
    previous = next;
  }
  (void)builder.set_outputs(std::vector{previous});
  return builder;
}

std::shared_ptr<const Run> add(uint8_t n, Runs runs) { return std::make_shared<test::AddBytes>(n, runs); }

std::string outcome_text(const SprintOutcome& outcome) {
  return outcome ? fmt::format("{}", test::bytes_of(outcome->at(0))) : fmt::format("{}", outcome.error());
}

// The run on the calling thread, or none when it was left to its task.
std::optional<SprintOutcome> done_at_once(DataflowSprint& sprint, std::vector<Buffer> inputs) {
  base::async::Started<SprintOutcome> call = Sprinter::run(sprint, std::move(inputs), RunsOn::CallingThread);
  if (!call.finished()) return std::nullopt;
  return std::move(call).value();
}

TEST(CallingThreadRun, HostPlansRunOnTheCallingThreadAsTheirTaskRunsWould) {
  const SupertaskError locked = supertask_error::CannotLock{TensorRef::tagged(tag::kOutput, 0), lock_error::InUse{}};
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<const sprinter::Run>> units;
    std::vector<Buffer> inputs;
  };
  const std::vector<Case> cases{
      {"one unit", {add(1, Runs::AtOnce)}, {test::host_buffer({1, 2})}},
      {"a chain", {add(1, Runs::AtOnce), add(2, Runs::AtOnce), add(3, Runs::AtOnce)}, {test::host_buffer({1, 2})}},
      {"a failing unit",
       {add(1, Runs::AtOnce), std::make_shared<test::Failing>(locked, Runs::AtOnce)},
       {test::host_buffer({1, 2})}},
      {"a stopping unit", {std::make_shared<Panicking>()}, {test::host_buffer({1, 2})}},
      {"no input", {add(1, Runs::AtOnce)}, {}},
      {"two inputs", {add(1, Runs::AtOnce)}, {test::host_buffer({1, 2}), test::host_buffer({3, 4})}},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(chain(c.units));
    ASSERT_TRUE(sprint->runs_now()) << c.what;
    const std::optional<SprintOutcome> now = done_at_once(*sprint, c.inputs);
    ASSERT_TRUE(now) << c.what;
    EXPECT_EQ(outcome_text(*now), outcome_text(test::run(Sprinter::run(*sprint, c.inputs)))) << c.what;
    // Failed or not, the run let go of every lock it took; the next run finds them free.
    for (const Buffer& input : c.inputs) EXPECT_EQ(input.storage()->locks_held(), 0u) << c.what;
    if (c.inputs.size() == 1) {
      EXPECT_EQ(outcome_text(*done_at_once(*sprint, c.inputs)), outcome_text(*now)) << c.what << ", run again";
    }
  }
  const std::shared_ptr<DataflowSprint> chained =
      *DataflowSprint::build_sequential(chain({add(1, Runs::AtOnce), add(2, Runs::AtOnce)}));
  EXPECT_EQ(outcome_text(*done_at_once(*chained, {test::host_buffer({1, 2})})), "[4, 5]");
  EXPECT_FALSE(Sprinter::run(*chained, {test::host_buffer({1, 2})}, RunsOn::Task).finished())
      << "a run in a task is its task";
}

TEST(CallingThreadRun, SprintsThatWouldWaitAreLeftToTheirTask) {
  // A unit that only awaits, a copy step, and two supertasks of one data-flow sprint.
  EXPECT_FALSE((*DataflowSprint::build_sequential(chain({add(1, Runs::AtOnce), add(2, Runs::Awaited)})))->runs_now());
  SprintBuilder copying;
  const TensorRef x = *copying.add_tensor(tensor_init::None{});
  const TensorRef y = *copying.add_tensor(test::byte_pool(2));
  (void)copying.add_supertask(nullptr, *copying.check_supertask_io(std::vector{x}, std::vector{y}));
  (void)copying.set_inputs(std::vector{x});
  (void)copying.set_outputs(std::vector{y});
  EXPECT_FALSE((*DataflowSprint::build_sequential(std::move(copying)))->runs_now());
  const std::shared_ptr<DataflowSprint> two =
      *DataflowSprint::build(chain({add(1, Runs::AtOnce), add(2, Runs::AtOnce)}));
  EXPECT_FALSE(two->runs_now());
  EXPECT_FALSE(done_at_once(*two, {test::host_buffer({1, 2})}));
}

TEST(CallingThreadRun, ARunThatCannotGoOnAtOnceIsLeftToTheTask) {
  // The unit claims to run at once and then leaves its run to a task: the task handed back
  // runs the sprint again.
  const std::shared_ptr<DataflowSprint> declining =
      *DataflowSprint::build_sequential(chain({add(1, Runs::AtOnce), add(2, Runs::Declining)}));
  ASSERT_TRUE(declining->runs_now());
  base::async::Started<SprintOutcome> left =
      Sprinter::run(*declining, {test::host_buffer({1, 2})}, RunsOn::CallingThread);
  EXPECT_FALSE(left.finished());
  EXPECT_EQ(outcome_text(test::run(std::move(left))), "[4, 5]");

  // With the supertask's one permit taken, a run waits for it in a task.
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(chain({add(1, Runs::AtOnce)}));
  std::optional<base::async::Permits> held = sprint->try_permit();
  ASSERT_TRUE(held);
  base::async::Started<SprintOutcome> waiting =
      Sprinter::run(*sprint, {test::host_buffer({1, 2})}, RunsOn::CallingThread);
  EXPECT_FALSE(waiting.finished());
  held.reset();
  EXPECT_EQ(outcome_text(test::run(std::move(waiting))), "[2, 3]");
  EXPECT_EQ(outcome_text(*done_at_once(*sprint, {test::host_buffer({1, 2})})), "[2, 3]");
}

}  // namespace
}  // namespace sprinter
