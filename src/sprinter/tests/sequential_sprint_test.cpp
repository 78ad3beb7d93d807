// Sequential sprints: register allocation, runs through the data-flow sprint and
// Sprinter::run, count checks, failures with their references resolved, a sprint without
// outputs, a read-only output, and the run's mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sprinter/buffer/cache.h"
#include "sprinter/buffer/storage.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sequential_sprint.h"
#include "sprinter/sprint/sprinter_run.h"
#include "sprinter/tests/host_support.h"
#include "sprinter/tests/program_support.h"
#include "sprinter/tests/sprint_support.h"

namespace sprinter {
namespace {

using test::byte_pool;

// The amount is fixed when the unit is made, so each step of a plan can add its own and a result
// shows which steps contributed to it.
std::shared_ptr<const Run> add(uint8_t n) { return std::make_shared<test::AddBytes>(n); }

// x -> A -> a -> B -> b -> C -> c, each adding its own amount; c is the only output.
SprintBuilder chain(uint64_t len) {
  // The builder comes back unbuilt, so a caller can still change its settings, such as
  // max_multiplicity, before handing it to a build function.
  SprintBuilder builder;
  // The input has no initializer because its buffer comes with each run; set_inputs refuses a
  // tensor that already holds a constant.
  TensorRef previous = *builder.add_tensor(tensor_init::None{});
  (void)builder.set_inputs(std::vector{previous});
  // The amounts are 1, 2 and 3, so a whole pass adds 6 to each byte: an input byte of 10 ends as
  // 10 + 1 + 2 + 3 = 16. The expected bytes in the tests that run a chain rest on this sum.
  for (uint8_t n = 1; n <= 3; ++n) {
    // Each step's output has a byte pool of its own, so any sharing of registers seen later comes
    // from the plan and not from the builder.
    const TensorRef next = *builder.add_tensor(byte_pool(len));
    (void)builder.add_supertask(add(n), *builder.check_supertask_io(std::vector{previous}, std::vector{next}));
    // The output just added becomes the next step's input. After the loop, previous is the last
    // step's output, which is what set_outputs receives.
    previous = next;
  }
  (void)builder.set_outputs(std::vector{previous});
  return builder;
}

// The inputs are taken by value and moved on, so callers can pass a braced list, and a named
// vector stays intact. The result is either the output buffers or a SprintError, and the caller
// must check which before reading it.
SprintOutcome run(DataflowSprint& sprint, std::vector<Buffer> inputs) {
  return test::run(Sprinter::run(sprint, std::move(inputs)));
}

// Success is turned into a text of its own, because error() may only be read on a failed outcome.
// A test that expects a message then fails with a readable "<ok>" when the run succeeds.
std::string error_text(const SprintOutcome& outcome) { return outcome ? "<ok>" : fmt::format("{}", outcome.error()); }

// Flattens the plan to register numbers. The entries stand in execution order, and within each
// step the inputs come before the outputs, so a step with two inputs and one output takes three
// entries. The expected lists below have to be read in that grouping.
std::vector<uint64_t> registers_of(const SequentialSprint& sprint) {
  std::vector<uint64_t> regs;
  for (const RegisterRef& ref : sprint.run_io()) regs.push_back(ref.reg);
  return regs;
}

// Each tensor of the chain has a single reader, the next step, so its register is free again by
// the time that step's output is placed.
TEST(SequentialSprint, AChainReusesOneRegister) {
  const std::shared_ptr<SequentialSprint> sprint = *SequentialSprint::build(chain(4));
  EXPECT_EQ(sprint->num_registers(), 1u);
  // Three steps with one input and one output each give 3 * 2 = 6 entries, all of them r0.
  EXPECT_EQ(registers_of(*sprint), (std::vector<uint64_t>(6, 0)));
  EXPECT_EQ(sprint->outputs().at(0).reg, 0u);
}

TEST(SequentialSprint, ATensorKeepsItsRegisterUntilItsLastReaderAndConstantsFillTheirs) {
  // x -> A -> a; B(a) -> b; C(a, b, k) -> c.
  SprintBuilder builder;
  // The order of these add_tensor calls decides the T# numbers in the debug text below: x is 0, a
  // is 1, b is 2, k is 3 and c is 4.
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  const TensorRef a = *builder.add_tensor(byte_pool(2));
  const TensorRef b = *builder.add_tensor(byte_pool(2));
  // The buffer is kept in a variable because the expected debug text at the end has to show this
  // same constant.
  const Buffer constant = test::host_buffer({7, 7});
  const TensorRef k = *builder.add_tensor(tensor_init::Set{constant});
  const TensorRef c = *builder.add_tensor(byte_pool(2));
  (void)builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{x}, std::vector{a}));
  (void)builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{a}, std::vector{b}));
  (void)builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{a, b, k}, std::vector{c}));
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  ASSERT_TRUE(builder.set_outputs(std::vector{c}));
  // The build consumes the builder. The TensorRef values remain usable afterwards, which the debug
  // check relies on when it reads x.sprint().
  const std::shared_ptr<SequentialSprint> sprint = *SequentialSprint::build(std::move(builder));
  // x r0, k r1; a takes r0 once x is read, b a new r2 since a is still awaited; c reuses r0.
  EXPECT_EQ(registers_of(*sprint), (std::vector<uint64_t>{0, 0, 0, 2, 0, 2, 1, 0}));
  // There is one entry per register, and only a register that starts with a constant is filled. r0
  // and r2 stay empty because their buffers first come from the run's input or from a step's
  // output.
  ASSERT_EQ(sprint->init_regs().size(), 3u);
  EXPECT_FALSE(sprint->init_regs()[0]);
  EXPECT_TRUE(sprint->init_regs()[1]);
  EXPECT_FALSE(sprint->init_regs()[2]);
  // The debug view: the constant's register as a filled optional, one line per step.
  const uint16_t id = x.sprint();
  // The supertask numbers start at 2 because 0 and 1 belong to the input and output boundaries.
  // The first step's i0=r0 -> o0=r0 shows that an output may take the register its own step has
  // just read.
  EXPECT_EQ(*sprint->debug_text(),
            fmt::format("SequentialSprint {{ num_inputs: 1, init_regs: [r0=None, r1=Some({1}), r2=None], runs: [.../*\n"
                        "  [1/3] Supertask #{0}:2 (i0=r0=T#{0}:0 -> o0=r0=T#{0}:1)\n"
                        "  [2/3] Supertask #{0}:3 (i0=r0=T#{0}:1 -> o0=r2=T#{0}:2)\n"
                        "  [3/3] Supertask #{0}:4 (i0=r0=T#{0}:1 i1=r2=T#{0}:2 i2=r1=T#{0}:3 -> o0=r0=T#{0}:4)\n"
                        "*/...], outputs: [0], max_multiplicity: 1 }}",
                        id, buffer_detail::debug_text(constant)));
}

TEST(SequentialSprint, AConstantThatOnlyAnUnusedStepReadsHasItsOwnRegister) {
  // D(x, k) -> d, which no output needs, runs before A(x) -> a: k must not be placed in a free
  // register (x's) or a new, empty one.
  for (const bool x_read_last_by_d : {false, true}) {
    // Both rounds share the assertions below, so the trace is what tells which order of x's
    // readers failed.
    SCOPED_TRACE(x_read_last_by_d);
    SprintBuilder builder;
    // Nothing reads d and it is no sprint output, so D counts as an unused supertask, which is
    // refused by default.
    builder.allow_unused_supertasks = true;
    const TensorRef x = *builder.add_tensor(tensor_init::None{});
    const Buffer constant = test::host_buffer({7});
    const TensorRef k = *builder.add_tensor(tensor_init::Set{constant});
    const TensorRef a = *builder.add_tensor(byte_pool(1));
    const TensorRef d = *builder.add_tensor(byte_pool(1));
    // Adding A is wrapped in a lambda so that it can happen before or after D is added. That order
    // is the only difference between the two rounds: with x_read_last_by_d set, D is the second
    // reader of x.
    const auto add_a = [&] {
      (void)builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{x}, std::vector{a}));
    };
    if (x_read_last_by_d) add_a();
    (void)builder.add_supertask(add(2), *builder.check_supertask_io(std::vector{x, k}, std::vector{d}));
    if (!x_read_last_by_d) add_a();
    ASSERT_TRUE(builder.set_inputs(std::vector{x}));
    ASSERT_TRUE(builder.set_outputs(std::vector{a}));
    const std::shared_ptr<SequentialSprint> plan = *SequentialSprint::build(std::move(builder));
    const std::vector<RegisterRef>& io = plan->run_io();
    // The register is looked up by tensor, because its number may differ between the two orders.
    // Only D reads k, so there is a single matching entry.
    const auto k_ref = std::find_if(io.begin(), io.end(), [&](const RegisterRef& ref) { return ref.tensor == k; });
    ASSERT_NE(k_ref, io.end());
    // An empty entry here would mean that D reads a register that no constant filled, so this is
    // checked before the entry is dereferenced.
    ASSERT_TRUE(plan->init_regs().at(k_ref->reg));
    // Comparing the storage and not the bytes shows that the register refers to the constant
    // itself; another buffer that also holds a 7 would not pass.
    EXPECT_EQ(plan->init_regs()[k_ref->reg]->storage(), constant.storage());
  }
}

TEST(SequentialSprint, AnOutputTakesTheLowestFreeRegisterWhateverOrderTheyFreedIn) {
  // A(x) -> t1, t2, t3; C(t2) -> v; B(t3) -> u; D(t1, u, v) -> y, y2 (C comes before B: t2's
  // reader is released first).
  SprintBuilder builder;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  std::vector<TensorRef> t;
  // The vector counts from zero while the test's description counts from one: t[0] is t1, t[1] is
  // t2 and t[2] is t3.
  for (int k = 0; k < 3; ++k) t.push_back(*builder.add_tensor(byte_pool(2)));
  const TensorRef u = *builder.add_tensor(byte_pool(2));
  const TensorRef v = *builder.add_tensor(byte_pool(2));
  const TensorRef y = *builder.add_tensor(byte_pool(2));
  const TensorRef y2 = *builder.add_tensor(byte_pool(2));
  (void)builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{x}, t));
  (void)builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{t[2]}, std::vector{u}));
  (void)builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{t[1]}, std::vector{v}));
  (void)builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{t[0], u, v}, std::vector{y, y2}));
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  // Both y and y2 are outputs of the last step. With two registers to choose at once, the rule for
  // picking a free one becomes visible.
  ASSERT_TRUE(builder.set_outputs(std::vector{y, y2}));
  const std::shared_ptr<SequentialSprint> sprint = *SequentialSprint::build(std::move(builder));
  // t1 takes x's r0 once it is read; v and u each take the register their input frees; D's
  // reads free r0, r2 and r1 in that order, and y, y2 take r0 and r1.
  EXPECT_EQ(registers_of(*sprint), (std::vector<uint64_t>{0, 0, 1, 2, 1, 1, 2, 2, 0, 2, 1, 0, 1}));
  EXPECT_EQ(sprint->num_registers(), 3u);
}

TEST(SequentialSprint, RunsThroughTheExecutorAndChecksTheInputCount) {
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(chain(3));
  // The three steps of the chain are folded into one supertask, so the data-flow executor sees a
  // single unit and the order inside it belongs to the sequential plan.
  ASSERT_EQ(sprint->supertasks().size(), 1u);
  const SprintOutcome outcome = run(*sprint, {test::host_buffer({10, 20, 30})});
  ASSERT_TRUE(outcome) << error_text(outcome);
  ASSERT_EQ(outcome->size(), 1u);
  // Each byte gains 1 + 2 + 3 = 6 on its way through the chain.
  EXPECT_EQ(test::bytes_of(outcome->at(0)), (std::vector<uint8_t>{16, 26, 36}));

  // The same sprint serves these refused calls after a successful run; a wrong count is reported
  // as an error of the run and not as a panic.
  EXPECT_EQ(error_text(run(*sprint, {})),
            "An incorrect number of input tensors is given for sprinter: expected 1, got 0");
  // Five inputs are reported as "2 or more": above the expected number, the message gives only the
  // first count that is too high, here 1 + 1 = 2.
  std::vector<Buffer> five(5, test::host_buffer({1, 2, 3}));
  EXPECT_EQ(error_text(run(*sprint, five)),
            "An incorrect number of input tensors is given for sprinter: expected 1, got 2 or more");
}

// Adds one to each byte of its input into its output, and keeps the address it wrote to.
class RecordingAdd final : public Run {
 public:
  // The whole work happens inside this call, and the returned result is already finished. It
  // handles exactly one input and one output, and it reads and writes through raw addresses, so
  // both buffers must be in memory that the host can reach.
  StartedRun run(RunArgs& args) const override {
    const Buffer& in = args.inputs.at(0).buffer();
    const Buffer& out = args.outputs.at(0).buffer();
    const auto* src = reinterpret_cast<const uint8_t*>(in.address());
    auto* dst = reinterpret_cast<uint8_t*>(out.address());
    // The output's size bounds the loop, so the input must be at least as long. The cast makes the
    // sum wrap, so a byte of 255 becomes 0.
    for (uint64_t i = 0; i < out.size_in_bytes(); ++i) dst[i] = static_cast<uint8_t>(src[i] + 1);
    // The address is added once the bytes are written, so written.back() belongs to the latest run
    // of this unit.
    written.push_back(out.address());
    return base::Result<void, SupertaskError>{};
  }
  bool runs_now() const override { return true; }
  // One run at a time is also what the unguarded written vector needs, since two runs appending to
  // it at once would race.
  uint8_t max_multiplicity() const override { return 1; }
  std::optional<std::string> debug_text() const override { return "RecordingAdd"; }

  // It is mutable because run is const, yet has to record where it wrote.
  mutable std::vector<uint64_t> written;
};

TEST(SequentialSprint, AUnitWritesAnOutputThatNoLaterStepReadsStraightIntoTheCallersBuffer) {
  // x -> A -> a; a -> B -> b; a -> C -> c; the outputs are a (which B and C read too), b and c.
  SprintBuilder builder;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  const TensorRef a = *builder.add_tensor(byte_pool(2));
  const TensorRef b = *builder.add_tensor(byte_pool(2));
  const TensorRef c = *builder.add_tensor(byte_pool(2));
  // The test keeps its own reference to each unit, because the builder gets them as shared
  // pointers and the recorded addresses are read only after the sprint has run.
  std::vector<std::shared_ptr<RecordingAdd>> units;
  // The index of a step matches the index of the output it produces: step 0 makes a, step 1 makes
  // b and step 2 makes c. The address checks at the end pair units[k] with outcome->at(k).
  const std::vector<std::pair<TensorRef, TensorRef>> steps = {{x, a}, {a, b}, {a, c}};
  for (const auto& [in, out] : steps) {
    units.push_back(std::make_shared<RecordingAdd>());
    (void)builder.add_supertask(units.back(), *builder.check_supertask_io(std::vector{in}, std::vector{out}));
  }
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  ASSERT_TRUE(builder.set_outputs(std::vector{a, b, c}));
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(std::move(builder));
  // A second round shows that the choice between writing directly and copying holds for a reused
  // sprint too, and not just for its first run.
  for (int round = 0; round < 2; ++round) {
    const SprintOutcome outcome = run(*sprint, {test::host_buffer({10, 20})});
    ASSERT_TRUE(outcome) << error_text(outcome);
    ASSERT_EQ(outcome->size(), 3u);
    // a is the input plus 1, so 10 and 20 become 11 and 21. b and c each add 1 to a, not to one
    // another, which gives 12 and 22 twice.
    const std::vector<std::vector<uint8_t>> expected = {{11, 21}, {12, 22}, {12, 22}};
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(test::bytes_of(outcome->at(k)), expected[k]) << k;
    // b and c went straight to their outputs; a, read later, was copied.
    EXPECT_NE(units[0]->written.back(), outcome->at(0).address());
    // Equal addresses prove that no copy took place; equal bytes alone would also result from a
    // copy.
    EXPECT_EQ(units[1]->written.back(), outcome->at(1).address());
    EXPECT_EQ(units[2]->written.back(), outcome->at(2).address());
  }
}

TEST(SequentialSprint, ACallersOutputOfAnotherLengthIsFilledByTheCopyAsBefore) {
  // The caller's output holds four bytes where the tensor's source gives two: the unit writes
  // a buffer of its own, and the copy fills the first two bytes.
  const std::shared_ptr<SequentialSprint> plan = *SequentialSprint::build(chain(2));
  const Buffer input = test::host_buffer({1, 2});
  const Buffer output = test::host_buffer({9, 9, 9, 9});
  // The plan is called directly here, without the executor, so the test has to supply the locks
  // itself: a read lock for the input and a write lock for the output.
  RunArgs args;
  args.inputs.push_back(*input.try_read());
  args.outputs.push_back(*output.try_write());
  ASSERT_TRUE(test::run(plan->run(args)));
  // args still holds the write lock on output. It is released here, before the test reads the
  // bytes.
  args.outputs.clear();
  // The chain adds 6, so 1 and 2 become 7 and 8. The two trailing nines show that the copy stops
  // at the length of the source's buffer and leaves the rest untouched.
  EXPECT_EQ(test::bytes_of(output), (std::vector<uint8_t>{7, 8, 9, 9}));
}

TEST(SequentialSprint, APlanOfOneUnitWritesStraightIntoACallersOutputThatFitsAndCopiesIntoOneThatDoesNot) {
  // x -> A -> y: the unit runs on the caller's buffers when the output is what the source
  // gives (two host bytes); a four-byte output gets the unit's own buffer and the copy.
  struct Case {
    std::vector<uint8_t> output;
    std::vector<uint8_t> expected;
    // Tells whether the unit itself is expected to write at the caller's address. The bytes alone
    // could not tell this from a copy.
    bool straight;
  };
  const std::vector<Case> cases = {{{9, 9}, {11, 21}, true}, {{9, 9, 9, 9}, {11, 21, 9, 9}, false}};
  for (const Case& c : cases) {
    SprintBuilder builder;
    const TensorRef x = *builder.add_tensor(tensor_init::None{});
    const TensorRef y = *builder.add_tensor(byte_pool(2));
    // The unit is held outside the builder so that its recorded addresses can be compared with the
    // caller's output after each run.
    const auto unit = std::make_shared<RecordingAdd>();
    (void)builder.add_supertask(unit, *builder.check_supertask_io(std::vector{x}, std::vector{y}));
    ASSERT_TRUE(builder.set_inputs(std::vector{x}));
    ASSERT_TRUE(builder.set_outputs(std::vector{y}));
    const std::shared_ptr<SequentialSprint> plan = *SequentialSprint::build(std::move(builder));
    const Buffer input = test::host_buffer({10, 20});
    const Buffer output = test::host_buffer(c.output);
    // The second round starts with the first round's result in the output and must give the same
    // bytes, since the unit computes from the input each time: 10 + 1 = 11 again and not 12.
    for (int round = 0; round < 2; ++round) {
      RunArgs args;
      args.inputs.push_back(*input.try_read());
      args.outputs.push_back(*output.try_write());
      ASSERT_TRUE(test::run(plan->run(args))) << c.output.size();
      // Assigning empty arguments drops both locks, so that the output can be read and then locked
      // again for writing below.
      args = RunArgs();
      EXPECT_EQ(test::bytes_of(output), c.expected) << c.output.size();
      // Comparing the two booleans checks both directions: a fitting output must be written
      // directly, and one of another length must not be.
      EXPECT_EQ(unit->written.back() == output.address(), c.straight) << c.output.size();
      // The caller's locks are all the run took: both buffers are free again.
      EXPECT_TRUE(output.try_write()) << c.output.size();
    }
  }
}

TEST(SequentialSprint, ConcurrentRunsKeepTheirOwnRegisters) {
  SprintBuilder builder = chain(2);
  // Four runs may be in progress at once, while a plan's default is 1. Eight runs are started
  // below, twice that number, so some of them may have to wait for their turn.
  builder.max_multiplicity = 4;
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(std::move(builder));
  std::vector<base::async::JoinHandle<SprintOutcome>> runs;
  // Every run is started before any is joined, which lets them overlap. Each gets different bytes,
  // i and 2 * i, so a register shared between two runs would show up as another run's values.
  for (uint8_t i = 0; i < 8; ++i) {
    runs.push_back(base::async::spawn(base::async::shared_runtime(),
                                      Sprinter::run(*sprint, {test::host_buffer({i, uint8_t(i * 2)})}).task()));
  }
  for (uint8_t i = 0; i < 8; ++i) {
    // Two results are nested here: the outer one tells whether the task could be joined, the inner
    // one whether the sprint succeeded.
    const SprintOutcome outcome = *test::run(runs[i].join());
    ASSERT_TRUE(outcome) << error_text(outcome);
    // For i = 7 the input is 7 and 14, and the outputs are 13 and 20. The casts are needed because
    // the sums are int, which braces do not narrow to uint8_t.
    EXPECT_EQ(test::bytes_of(outcome->at(0)), (std::vector<uint8_t>{uint8_t(i + 6), uint8_t(i * 2 + 6)}));
  }
}

TEST(SequentialSprint, AFailureNamesTheTensorOfTheUnitsRelativeReference) {
  SprintBuilder builder;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  const TensorRef y0 = *builder.add_tensor(byte_pool(1));
  const TensorRef y1 = *builder.add_tensor(byte_pool(1));
  // The unit does not know the sprint's tensors, so it names its output by position: index 1,
  // counted from 0, is the second output, y1. The text expected below names y1 itself, so the
  // reference must be resolved on the way out.
  const SupertaskError error = supertask_error::CannotLock{TensorRef::tagged(tag::kOutput, 1), lock_error::InUse{}};
  const SupertaskRef failing = *builder.add_supertask(std::make_shared<test::Failing>(error),
                                                      *builder.check_supertask_io(std::vector{x}, std::vector{y0, y1}));
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  ASSERT_TRUE(builder.set_outputs(std::vector{y0, y1}));
  const std::string inner =
      fmt::format("Error in {}: Cannot acquire locks for {} (maybe `TensorInit` requirements have been violated): {}",
                  failing, y1, LockError(lock_error::InUse{}));
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(std::move(builder));
  const std::string text = error_text(run(*sprint, {test::host_buffer({1})}));
  // A search is used because the message may stand inside further context from the outer
  // supertask. The whole text is printed when the search fails.
  EXPECT_NE(text.find(inner), std::string::npos) << text;
}

// Hands out read-only buffers, which no supertask may write.
class ReadOnlyBuffers final : public BufferSource {
 public:
  base::Result<Buffer, AllocError> take() const override {
    // The last argument makes the storage read-only. Taking the buffer therefore succeeds, and the
    // failure comes only when a step tries to lock it for writing.
    return Buffer(Storage::create(*Cache::allocate(BufferElementType::U8, 1, HostRef{}), false));
  }
};

TEST(SequentialSprint, AReadOnlyOutputCannotBeLockedByItsSupertask) {
  SprintBuilder builder;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  const TensorRef a = *builder.add_tensor(tensor_init::Source{std::make_shared<ReadOnlyBuffers>()});
  // A second step follows, so that a is an intermediate tensor in a register. The expected error
  // must name the step that writes a, not the one that would read it.
  const TensorRef b = *builder.add_tensor(byte_pool(1));
  const SupertaskRef writing =
      *builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{x}, std::vector{a}));
  (void)builder.add_supertask(add(2), *builder.check_supertask_io(std::vector{a}, std::vector{b}));
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  ASSERT_TRUE(builder.set_outputs(std::vector{b}));
  const std::string inner = fmt::format(
      "Error in {}: Cannot acquire locks for {} (maybe `TensorInit` requirements have been violated): "
      "The buffer is set to read-only",
      writing, a);
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(std::move(builder));
  const std::string text = error_text(run(*sprint, {test::host_buffer({1})}));
  EXPECT_NE(text.find(inner), std::string::npos) << text;
}

// Has no buffer to give.
class NoBuffers final : public BufferSource {
 public:
  base::Result<Buffer, AllocError> take() const override {
    // Any allocation error would stop the step; this one has a distinct text, which the test below
    // searches for.
    return base::unexpected(AllocError(alloc_error::HugePageDisabled{}));
  }
};

TEST(SequentialSprint, AStepIsLoggedBeforeItsOutputIsTaken) {
  // x -> step -> a -> B -> b, where a's source fails: the log still names the step.
  const struct {
    std::shared_ptr<const sprinter::Run> runner;
    // Only the start of the line is compared, up to the register, so the test does not depend on
    // tensor identifiers. A step with a null runner is a copy, which is logged as "Copying" and
    // not as "Running".
    std::string event;
  } steps[] = {{add(1), "[1/2] Running AddBytes (i0=r0="}, {nullptr, "[1/2] Copying r0="}};
  for (const auto& step : steps) {
    SprintBuilder builder;
    const TensorRef x = *builder.add_tensor(tensor_init::None{});
    const TensorRef a = *builder.add_tensor(tensor_init::Source{std::make_shared<NoBuffers>()});
    const TensorRef b = *builder.add_tensor(byte_pool(1));
    (void)builder.add_supertask(step.runner, *builder.check_supertask_io(std::vector{x}, std::vector{a}));
    (void)builder.add_supertask(add(2), *builder.check_supertask_io(std::vector{a}, std::vector{b}));
    ASSERT_TRUE(builder.set_inputs(std::vector{x}));
    ASSERT_TRUE(builder.set_outputs(std::vector{b}));
    const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(std::move(builder));
    // The capture is set up right before the run, so that the run's own lines are what it holds
    // when they are searched.
    const test::EventCapture events("velmora_sprinter::run::sequential");
    const std::string text = error_text(run(*sprint, {test::host_buffer({1})}));
    // This confirms that the run failed because the source had no buffer. Without it, the log
    // check could pass on a run that never reached that point.
    EXPECT_NE(text.find("No huge page support in this system"), std::string::npos) << text;
    EXPECT_NE(events.first(step.event), "<none>") << step.event;
  }
}

TEST(SequentialSprint, AnOutputIsLoggedWhileItsStepStillHoldsItsWriteLock) {
  // The input shows its checksum through the caller's read lock; a step's output is logged
  // before the step lets go of its write lock, so it shows that lock and no contents.
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(chain(4));
  test::EventCapture events("velmora_sprinter::run::sequential");
  const SprintOutcome outcome = run(*sprint, {test::host_buffer({1, 2, 3, 4})});
  ASSERT_TRUE(outcome) << error_text(outcome);
  const std::string input = events.first("Input r0 = ");
  EXPECT_TRUE(input.starts_with("Input r0 = <BufferReadLock 4*u8 ")) << input;
  // The checksum is the sum of the bytes in hexadecimal: 1 + 2 + 3 + 4 = 10, which is 0A.
  EXPECT_TRUE(input.ends_with("; sum=0000000A>")) << input;
  // Only the first two of the three steps are looked at; their outputs are intermediate, while the
  // third step writes the sprint's output.
  for (const std::string step : {"[1/3] Output r0=", "[2/3] Output r0="}) {
    const std::string output = events.first(step);
    EXPECT_NE(output.find(" = <Buffer 4*u8 [..4)/(0x4+ffc) (ref=2+1) @ cpu 0x"), std::string::npos) << output;
    // Contents appear only as the "sum=" part, so its absence shows that the logger did not read a
    // buffer that was still locked for writing.
    EXPECT_EQ(output.find("sum="), std::string::npos) << output;
  }

  // A copy step logs its copy and no output.
  SprintBuilder builder;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  const TensorRef a = *builder.add_tensor(byte_pool(4));
  const TensorRef b = *builder.add_tensor(byte_pool(4));
  (void)builder.add_supertask(nullptr, *builder.check_supertask_io(std::vector{x}, std::vector{a}));
  (void)builder.add_supertask(add(1), *builder.check_supertask_io(std::vector{a}, std::vector{b}));
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  ASSERT_TRUE(builder.set_outputs(std::vector{b}));
  const std::shared_ptr<DataflowSprint> copying = *DataflowSprint::build_sequential(std::move(builder));
  // The same capture serves both sprints. Clearing it limits the two searches below to lines from
  // the copying sprint.
  events.clear();
  ASSERT_TRUE(run(*copying, {test::host_buffer({1, 2, 3, 4})}));
  // This is checked first, because the missing output line below means something only if the copy
  // step ran and was logged.
  EXPECT_NE(events.first("[1/2] Copying r0="), "<none>");
  EXPECT_EQ(events.first("[1/2] Output"), "<none>");
}

TEST(SequentialSprint, ASprintWithoutOutputsAnswersWithNone) {
  SprintBuilder builder;
  const TensorRef x = *builder.add_tensor(tensor_init::None{});
  ASSERT_TRUE(builder.set_inputs(std::vector{x}));
  // An empty output list is accepted, whereas set_inputs refuses an empty list.
  ASSERT_TRUE(builder.set_outputs({}));
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build_sequential(std::move(builder));
  const SprintOutcome outcome = run(*sprint, {test::host_buffer({1})});
  ASSERT_TRUE(outcome) << error_text(outcome);
  // The run counts as a success with an empty list of buffers, so a caller must not assume that a
  // first output exists.
  EXPECT_TRUE(outcome->empty());
}

TEST(SequentialSprint, ASprintWithoutInputsCannotBeRunDirectly) {
  SprintBuilder builder;
  // set_inputs is never called here. The sprint is built by the ordinary build, not the sequential
  // one, and the refusal comes only when it is run.
  builder.allow_unreachable_outputs = true;
  ASSERT_TRUE(builder.set_outputs({}));
  const std::shared_ptr<DataflowSprint> sprint = *DataflowSprint::build(std::move(builder));
  // One buffer is passed, yet the message is about the missing inputs and not about a wrong count.
  EXPECT_EQ(error_text(run(*sprint, {test::host_buffer({1})})), "This sprint has no inputs and cannot be directly run");
}

TEST(Postbox, TakesTheFirstAnswerAndDropsTheRest) {
  auto [postbox, receiver] = Postbox::create();
  // Answers are put through a weak handle, so a sender does not keep the postbox alive.
  const std::weak_ptr<Postbox> handle = postbox;
  Postbox::put(handle, std::vector<Buffer>{test::host_buffer({1})});
  // The second answer is of the opposite kind, an error after a success, so the checks below would
  // notice if it replaced the first one.
  Postbox::put(handle, base::unexpected(SprintError(sprint_error::FullQueue{})));
  const base::Result<SprintReply, base::async::RecvError> reply = receiver.blocking_recv();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->outcome);
  EXPECT_EQ(test::bytes_of(reply->outcome->at(0)), std::vector<uint8_t>{1});
  // With the owning reference gone, the last put meets an expired handle and must simply do
  // nothing.
  postbox.reset();
  Postbox::put(handle, std::vector<Buffer>{});
}

}  // namespace
}  // namespace sprinter
