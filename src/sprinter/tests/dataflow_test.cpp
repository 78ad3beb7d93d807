// The data flow of a sprint: the slots of a supertask's inputs, supertasks whose inputs are
// ready running at the same time, the first of them on the caller's own thread, and a failing
// supertask ending the run with its error while no consumer of it starts and every buffer
// goes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/panic_message.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/partial_vec.h"
#include "sprinter/sprint/sprinter_run.h"
#include "sprinter/tests/host_support.h"
#include "sprinter/tests/sprint_support.h"

namespace sprinter {
namespace {

using base::testing::panic_message;

TEST(PartialVec, CompletesOnceAndIsTakenOnce) {
  // 65 slots need two 64-bit words: the first is full of missing bits, the second has only bit 0
  // set for slot 64.
  PartialVec slots(65);
  EXPECT_EQ(slots.missing_word(0), ~uint64_t{0});
  EXPECT_EQ(slots.missing_word(1), 1u) << "the bits beyond the slots are clear";
  // Fills from slot 64 down to slot 1 and leaves slot 0 open. Each set answers false because only
  // the one that fills the last gap reports completion.
  for (size_t i = 64; i > 0; --i) EXPECT_FALSE(slots.set(i, test::host_buffer({uint8_t(i)})));
  EXPECT_FALSE(slots.take()) << "not complete yet";
  // Copied while only slot 0 is missing, so the copy would turn complete with the original if they
  // shared their state.
  const PartialVec copy(slots);
  EXPECT_TRUE(slots.set(0, test::host_buffer({0})));
  EXPECT_EQ(copy.state(), PartialVec::State::Filling) << "a copy fills on its own";
  const std::optional<std::vector<Buffer>> taken = slots.take();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 65u);
  EXPECT_EQ(test::bytes_of(taken->at(64)), std::vector<uint8_t>{64});
  EXPECT_FALSE(slots.take()) << "taken once";
  // With no slots there is no set that could report completion, so an empty vector has to be
  // complete from the start.
  EXPECT_EQ(PartialVec(0).state(), PartialVec::State::Complete);

  // Both calls work on temporary copies, which leaves the original unchanged. Slot 3 is already
  // filled in it, and 65 is one past the last valid index, 64.
  EXPECT_EQ(panic_message([&] { (void)PartialVec(copy).set(3, test::host_buffer({3})); }), "3 was already set");
  EXPECT_EQ(panic_message([&] { (void)PartialVec(copy).set(65, test::host_buffer({3})); }), "Index 65 is out of range");
}

TEST(PartialVec, AnAbandonedVectorNeverCompletesAndLetsGoOfItsBuffers) {
  PartialVec slots(2);
  const Buffer buffer = test::host_buffer({1});
  (void)slots.set(0, buffer);
  // One reference is the test's own, the other the slot's; abandoning must give back the second at
  // once, not when the vector is destroyed.
  EXPECT_EQ(buffer.storage().use_count(), 2);
  slots.abandon();
  EXPECT_EQ(buffer.storage().use_count(), 1);
  // This would have filled the last open slot, yet it reports no completion, so a late producer
  // cannot start anything after the vector was abandoned.
  EXPECT_FALSE(slots.set(1, test::host_buffer({2})));
  EXPECT_FALSE(slots.take());
}

// A unit that waits until `expected` runs (of any rendezvous units sharing `arrived`) have
// begun, and fails when that takes longer than a few seconds: supertasks run one after
// another never all arrive. It records the threads it ran on.
class Rendezvous final : public Run {
 public:
  // The counter is shared between units, while the expected number and the thread list belong to
  // each unit.
  Rendezvous(std::shared_ptr<std::atomic<int>> arrived, int expected)
      : arrived_(std::move(arrived)), expected_(expected) {}
  // The coroutine keeps a reference to args and uses it after its waits, so args and the output
  // locks in it must live until the run has ended.
  StartedRun run(RunArgs& args) const override { return meet(args); }
  uint8_t max_multiplicity() const override { return 1; }
  std::optional<std::string> debug_text() const override { return "Rendezvous"; }
  std::vector<std::thread::id> threads() const {
    // Returns a copy made under the lock, so a caller may ask while a run is still adding its
    // thread.
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  base::async::Task<base::Result<void, SupertaskError>> meet(RunArgs& args) const {
    {
      // Recorded before the first co_await, so it is the thread the run began on, whichever thread
      // resumes it later. The block ends the lock before any suspension, because a std::mutex must
      // be unlocked by the thread that locked it.
      const std::lock_guard lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
    }
    arrived_->fetch_add(1);
    for (int wait = 0; arrived_->load() < expected_; ++wait) {
      // 5000 waits of at least 1 ms each, so about five seconds at the least. With two units run
      // one after the other, the first would see a count of 1 against an expected 2 until it fails
      // here, and the test ends with an error and not a hang.
      if (wait == 5000) co_return base::unexpected(SupertaskError(supertask_error::Other{base::Report("alone")}));
      co_await base::async::sleep_for(std::chrono::milliseconds(1));
    }
    // Writes only the first byte of each output, which is the whole tensor for the one-byte pools
    // used here.
    for (BufferWriteLock& output : args.outputs) *reinterpret_cast<uint8_t*>(output.buffer().address()) = 7;
    co_return base::Result<void, SupertaskError>{};
  }

  std::shared_ptr<std::atomic<int>> arrived_;
  int expected_;
  // Mutable because run is const while each run still records its thread.
  mutable std::mutex mutex_;
  mutable std::vector<std::thread::id> threads_;
};

// Host byte buffers of one length; it remembers every storage it handed out.
class TrackedSource final : public BufferSource {
 public:
  explicit TrackedSource(uint64_t len) : len_(len) {}
  base::Result<Buffer, AllocError> take() const override {
    Buffer buffer = test::host_buffer(std::vector<uint8_t>(len_));
    const std::lock_guard lock(mutex_);
    // Stored as a weak pointer, so the record does not keep the storage alive and alive() can tell
    // whether everyone else has let go.
    handed_out_.push_back(buffer.storage());
    return buffer;
  }
  // Counts every successful take so far; entries are not removed when their storage dies, so zero
  // means that no buffer was ever requested.
  size_t handed_out() const {
    const std::lock_guard lock(mutex_);
    return handed_out_.size();
  }
  size_t alive() const {
    const std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const std::weak_ptr<Storage>& storage : handed_out_) count += storage.expired() ? 0 : 1;
    return count;
  }

 private:
  uint64_t len_;
  mutable std::mutex mutex_;
  mutable std::vector<std::weak_ptr<Storage>> handed_out_;
};

std::string error_text(const SprintOutcome& outcome) { return outcome ? "<ok>" : fmt::format("{}", outcome.error()); }

TEST(DataflowSprint, IndependentSupertasksRunAtOnceTheFirstOnTheCallersThread) {
  // x -> A -> a, (x, k) -> B -> b; the outputs are a, b and x itself.
  SprintBuilder builder;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  // This tensor has its value from the start, so the second supertask has two inputs but waits for
  // x alone and becomes ready together with the first.
  const TensorRef k = *builder.add_tensor(tensor_init::Set{test::host_buffer({5})});
  const TensorRef a = *builder.add_tensor(test::byte_pool(1));
  const TensorRef b = *builder.add_tensor(test::byte_pool(1));
  auto arrived = std::make_shared<std::atomic<int>>(0);
  // Both units expect two arrivals on the same counter, so the run can only succeed if the two
  // supertasks are under way at the same time.
  const auto first = std::make_shared<Rendezvous>(arrived, 2);
  const auto second = std::make_shared<Rendezvous>(arrived, 2);
  (void)builder.add_supertask(first, *builder.check_supertask_io(std::vector{x}, std::vector{a}));
  (void)builder.add_supertask(second, *builder.check_supertask_io(std::vector{x, k}, std::vector{b}));
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  ASSERT_TRUE(builder.set_outputs(std::vector{a, b, x}));
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build(std::move(builder));

  const Buffer input = test::host_buffer({1});
  const SprintOutcome outcome = test::run(Sprinter::run(*sprint, {input}));
  ASSERT_TRUE(outcome) << error_text(outcome);
  ASSERT_EQ(outcome->size(), 3u);
  EXPECT_EQ(test::bytes_of(outcome->at(0)), std::vector<uint8_t>{7});
  EXPECT_EQ(test::bytes_of(outcome->at(1)), std::vector<uint8_t>{7});
  EXPECT_EQ(outcome->at(2).storage(), input.storage()) << "an input that is an output is handed on as it is";
  // Comparing whole vectors also checks that the unit ran exactly once.
  EXPECT_EQ(first->threads(), std::vector{std::this_thread::get_id()});
  EXPECT_NE(second->threads(), std::vector{std::this_thread::get_id()});
}

TEST(DataflowSprint, AFailureEndsTheRunWithItsErrorStartsNoConsumerAndLeaksNothing) {
  // x -> F -> f -> C -> c and x -> B -> b; F fails on its output, C never starts.
  SprintBuilder builder;
  // One source for each of f, c and b, so that the counts show which tensor's buffers were taken
  // and which are still held.
  const auto sources = std::vector{std::make_shared<TrackedSource>(1), std::make_shared<TrackedSource>(1),
                                   std::make_shared<TrackedSource>(1)};
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  const TensorRef f = *builder.add_tensor(tensor_init::Source{sources[0]});
  const TensorRef c = *builder.add_tensor(tensor_init::Source{sources[1]});
  const TensorRef b = *builder.add_tensor(tensor_init::Source{sources[2]});
  // The unit names the tensor by its own position, output 0, since it does not know which tensor
  // of the sprint it writes.
  const SupertaskError error = supertask_error::CannotLock{TensorRef::tagged(tag::kOutput, 0), lock_error::InUse{}};
  const SupertaskRef failing = *builder.add_supertask(std::make_shared<test::Failing>(error),
                                                      *builder.check_supertask_io(std::vector{x}, std::vector{f}));
  (void)builder.add_supertask(std::make_shared<test::AddBytes>(1),
                              *builder.check_supertask_io(std::vector{f}, std::vector{c}));
  (void)builder.add_supertask(std::make_shared<test::AddBytes>(2),
                              *builder.check_supertask_io(std::vector{x}, std::vector{b}));
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  ASSERT_TRUE(builder.set_outputs(std::vector{c, b}));
  std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build(std::move(builder));

  const Buffer input = test::host_buffer({1});
  const std::string text = error_text(test::run(Sprinter::run(*sprint, {input})));
  // The expected text names the supertask and the tensor f as the builder knows them: the run has
  // to translate the unit's "output 0" before it reports the error.
  const std::string inner =
      fmt::format("Error in {}: Cannot acquire locks for {} (maybe `TensorInit` requirements have been violated): {}",
                  failing, f, LockError(lock_error::InUse{}));
  // Searches for the text inside the message, since the run may put words of its own around it.
  EXPECT_NE(text.find(inner), std::string::npos) << text;
  // The sprint goes first, so that buffers it still holds itself are not counted as alive. The
  // sources stay valid through the test's own pointers.
  sprint.reset();
  EXPECT_EQ(sources[1]->handed_out(), 0u) << "the consumer of the failed supertask never started";
  for (const auto& source : sources) EXPECT_EQ(source->alive(), 0u);
  // Only the test's own buffer may still refer to the input; a higher count would mean that a slot
  // or a supertask of the failed run kept it.
  EXPECT_EQ(input.storage().use_count(), 1);
}

TEST(DataflowSprint, ARunWhoseOutputsCannotArriveAnswersCancelled) {
  // y is no sprint input and nothing writes it: T never starts, z never arrives.
  SprintBuilder builder;
  // z depends on y, which never gets a value, so z cannot be reached from the sprint's input x;
  // the flag is set before the build for this case.
  builder.allow_unreachable_outputs = true;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  const TensorRef y = *builder.add_tensor(tensor_init::None{});
  const TensorRef z = *builder.add_tensor(test::byte_pool(1));
  (void)builder.add_supertask(std::make_shared<test::AddBytes>(1),
                              *builder.check_supertask_io(std::vector{y}, std::vector{z}));
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  // x is available as soon as the run begins, but the missing z still makes the whole run answer
  // with an error, not with the outputs it has.
  ASSERT_TRUE(builder.set_outputs(std::vector{x, z}));
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build(std::move(builder));
  // The run also has to end by itself: nothing is left running that could deliver z, and waiting
  // for it would hang the test.
  EXPECT_EQ(error_text(test::run(Sprinter::run(*sprint, {test::host_buffer({1})}))),
            "Error during run: Computation was cancelled");
}

TEST(DataflowSprint, ARunAtOnceHandsEachBufferToItsOwnSlot) {
  // (x0, x1) -> U -> (a, b), a of one byte and b of two; U adds 1 to its first input. The unit
  // takes the sprint's inputs, and the sprint gives back the unit's outputs, in either order.
  struct Case {
    bool inputs_swapped;
    bool outputs_swapped;
    // The bytes of each output in the order the sprint gives them back, not in the unit's order.
    std::vector<std::vector<uint8_t>> expected;
  };
  // In the first row U reads x0 = {10, 20} and adds 1: a has room for 11 only, b takes 11 and 21.
  // Swapped inputs make U read x1 = {30, 40}, giving 31 and 41; swapped outputs list b before a.
  const std::vector<Case> cases{
      {false, false, {{11}, {11, 21}}},
      {true, false, {{31}, {31, 41}}},
      {false, true, {{11, 21}, {11}}},
      {true, true, {{31, 41}, {31}}},
  };
  for (const Case& c : cases) {
    SprintBuilder builder;
    const TensorRef x0 = *builder.add_tensor(tensor_init::None{});
    const TensorRef x1 = *builder.add_tensor(tensor_init::None{});
    const TensorRef a = *builder.add_tensor(test::byte_pool(1));
    const TensorRef b = *builder.add_tensor(test::byte_pool(2));
    (void)builder.add_supertask(
        std::make_shared<test::AddBytes>(1, test::Runs::AtOnce),
        *builder.check_supertask_io(c.inputs_swapped ? std::vector{x1, x0} : std::vector{x0, x1}, std::vector{a, b}));
    // The sprint's own input order stays x0, x1 in every case; only the unit's order changes, so
    // the run must map one to the other.
    ASSERT_TRUE(builder.set_inputs(std::vector{x0, x1}));
    ASSERT_TRUE(builder.set_outputs(c.outputs_swapped ? std::vector{b, a} : std::vector{a, b}));
    const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build(std::move(builder));
    // Built with the ordinary build and not as a sequential sprint: with a single supertask that
    // runs at once, the sprint can still run at once.
    ASSERT_TRUE(sprint->runs_now());
    base::async::Started<SprintOutcome> started = Sprinter::run(
        *sprint, {test::host_buffer({10, 20}), test::host_buffer({30, 40})}, base::async::RunsOn::CallingThread);
    // Checked before the value is taken out, because an unfinished run has no value yet.
    ASSERT_TRUE(started.finished()) << "the run ended on the calling thread";
    const SprintOutcome outcome = std::move(started).value();
    ASSERT_TRUE(outcome) << error_text(outcome);
    std::vector<std::vector<uint8_t>> outputs;
    for (const Buffer& output : *outcome) outputs.push_back(test::bytes_of(output));
    // The two inputs differ in their bytes and the two outputs in their length, so any mix-up of
    // slots changes the result.
    EXPECT_EQ(outputs, c.expected) << "inputs swapped " << c.inputs_swapped << ", outputs swapped "
                                   << c.outputs_swapped;
  }
}

}  // namespace
}  // namespace sprinter
