// Runs of NPU programs on the emulated card: correct bytes through host and NPU arguments, the
// plan cache, the checks of the arguments, failing kernels, long messages run from DRAM, and
// programs on cores of two devices that pass their result to a peer core.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "device-runtime/notifier.h"
#include "program_support.h"
#include "sprinter/buffer/copy.h"
#include "sprinter/internal/launch_messages.h"
#include "sprinter/program/run.h"

namespace sprinter {
namespace {

using T = BufferElementType;
using test::core;
using test::floats;
using test::kSingle;
using test::run;

// Runs loaded programs on emulated cores and compares the output bytes with the same arithmetic
// done on the host. A test loads a kernel, wraps it in a `RunProgram`, locks its input and output
// buffers and hands the locks to `run`; units of several programs are chained with `PrevOutput`
// arguments. The plans a run leaves in the unit's cache and the events it logs show how it was
// carried out, not only that it gave the right result. This constant is the element count of
// nearly all arguments, so a full argument has 64 * 4 = 256 bytes.
constexpr uint64_t kCount = 64;

// `b` must be at least as long as `a`, whose length sets the result's. The results are compared as
// bytes, so chained calls must group the additions as the kernels do.
std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> values(a.size());
  for (size_t i = 0; i < a.size(); ++i) values[i] = a[i] + b[i];
  return values;
}

Buffer host_floats(const std::vector<float>& values) { return test::host_buffer(floats(values), T::F32); }
Buffer host_output() { return *Buffer::allocate(T::F32, kCount, Device::host()); }

// Returns once the values are on the device, so a test can use the buffer at once. Neither buffer
// is locked by the caller, hence `NotHeld` for both. A failed copy throws, because a helper that
// returns a buffer cannot use the fatal assertions.
Buffer npu_floats(const NpuDevice& device, const std::vector<float>& values) {
  const Buffer buffer = Buffer::allocate(T::F32, values.size(), Device(device))->slice(0, values.size());
  if (!run(copy_from(buffer, HeldLock::NotHeld, host_floats(values), HeldLock::NotHeld))) {
    throw std::runtime_error("the copy to the device failed");
  }
  return buffer;
}

std::vector<uint8_t> bytes_back(const Buffer& buffer) { return test::bytes_of(*copy_to_host_blocking(buffer)); }

// The locks are taken before the run and moved into it, so the caller holds none while it runs.
// The same buffer may appear twice, as read locks are shared.
std::vector<BufferReadLock> reading(std::initializer_list<Buffer> buffers) {
  std::vector<BufferReadLock> locks;
  for (const Buffer& buffer : buffers) locks.push_back(*buffer.try_read());
  return locks;
}
std::vector<BufferWriteLock> writing(std::initializer_list<Buffer> buffers) {
  std::vector<BufferWriteLock> locks;
  for (const Buffer& buffer : buffers) {
    // Unlike a read lock, a write lock is refused while another lock on the buffer lives, for
    // example one kept by an earlier run. The reason is thrown as text.
    base::Result<BufferWriteLock, LockError> lock = buffer.try_write();
    if (!lock) throw std::runtime_error(fmt::format("{}", lock.error()));
    locks.push_back(std::move(*lock));
  }
  return locks;
}

// Turns both ends of a run into text, so that one comparison covers them and a mismatch prints the
// error.
std::string outcome(const base::Result<void, SupertaskError>& ran) {
  return ran ? "<ok>" : fmt::format("{}", ran.error());
}

TEST(ProgramRun, AddsOnTheEmulatedCardThroughHostAndNpuBuffers) {
  const NpuCore npu = core(kSingle);
  const std::shared_ptr<RunProgram> unit = test::single(test::load(test::add_task(kCount), npu), npu);
  const std::vector<float> a = test::ramp(kCount, 1.5F, 0.25F);
  const std::vector<float> b = test::ramp(kCount, -3.0F, 1.0F);
  const Buffer out = host_output();
  EXPECT_EQ(outcome(run(sprinter::run(unit, reading({host_floats(a), host_floats(b)}), writing({out})))), "<ok>");
  EXPECT_EQ(test::bytes_of(out), floats(sum(a, b)));

  // The second run mixes places: first input and output on the core, second input on the host. It
  // adds `b` to itself, so the first run's result left in memory would not pass.
  const Buffer npu_out = npu_floats(kSingle, std::vector<float>(kCount, 0.0F));
  EXPECT_EQ(outcome(run(sprinter::run(unit, reading({npu_floats(kSingle, b), host_floats(b)}), writing({npu_out})))),
            "<ok>")
      << "an NPU buffer stands in for the block it fills";
  EXPECT_EQ(bytes_back(npu_out), floats(sum(b, b)));
}

TEST(ProgramRun, ARunTakesTheNotificationOfAnNpuOutput) {
  const NpuCore npu = core(kSingle);
  const std::shared_ptr<RunProgram> unit = test::single(test::load(test::add_task(kCount), npu), npu);
  // The program notifies the NPU output it writes. Once that buffer is gone, the next run's
  // temporaries take its memory, the output block where the buffer was: a notification left
  // there would let the output be read back before the program has written it.
  for (int round = 0; round < 3; ++round) {
    // The first value moves with the round, so a result left over from an earlier round differs
    // from the expected one.
    const std::vector<float> a = test::ramp(kCount, static_cast<float>(round), 0.5F);
    const std::vector<float> b = test::ramp(kCount, -4.0F, 1.0F);
    {
      // Stands in for the two input blocks of a later run, 2 * 256 = 512 bytes. It pushes
      // `npu_out` to the offset where that run will have its output block.
      const Buffer input_blocks = *Buffer::allocate(T::U8, 2 * kCount * 4, Device(kSingle));
      const Buffer npu_out = npu_floats(kSingle, std::vector<float>(kCount, 0.0F));
      // The test proves nothing unless the output lies right behind the 512 bytes, so the
      // allocator's placement is checked first.
      ASSERT_EQ(npu_out.address(), input_blocks.address() + 2 * kCount * 4);
      ASSERT_EQ(outcome(run(sprinter::run(unit, reading({host_floats(a), host_floats(b)}), writing({npu_out})))),
                "<ok>");
      EXPECT_EQ(bytes_back(npu_out), floats(sum(a, b)));
    }
    // Both buffers of the inner block are gone here. With all arguments on the host this run needs
    // temporaries for its three blocks, and they can take the freed memory.
    const Buffer out = host_output();
    ASSERT_EQ(outcome(run(sprinter::run(unit, reading({host_floats(b), host_floats(b)}), writing({out})))), "<ok>");
    EXPECT_EQ(test::bytes_of(out), floats(sum(b, b))) << "round " << round;
  }
}

TEST(ProgramRun, PlansAreKeptPerArgumentLayout) {
  const NpuCore npu = core(kSingle);
  const std::shared_ptr<RunProgram> unit = test::single(test::load(test::add_task(kCount), npu), npu);
  const std::vector<float> a = test::ramp(kCount, 0.0F, 1.0F);
  test::EventCapture events;
  const Buffer out = host_output();
  ASSERT_EQ(outcome(run(sprinter::run(unit, reading({host_floats(a), host_floats(a)}), writing({out})))), "<ok>");
  // Holding the pointer keeps the first plans alive, so a later plan cannot be given the same
  // address and pass for them.
  const std::shared_ptr<const Plans> first = unit->cached_plans();
  ASSERT_EQ(outcome(run(sprinter::run(unit, reading({host_floats(a), host_floats(a)}), writing({out})))), "<ok>");
  EXPECT_EQ(unit->cached_plans(), first) << "planned once for the layout";
  // Two runs log two such messages, so the count does not tell a run that planned from one that
  // did not; the equal pointers above do.
  EXPECT_EQ(events.count("Cached plans is reusable!"), 2u);

  // The generation engine's way: temporaries sized once, runs with them.
  std::vector<Buffer> temporaries;
  // Sized for all arguments on the host. The same buffers must also do for the runs below whose
  // first input is on the core.
  for (const auto& [device, bytes] : temp_requirements(*unit, {Device::host(), Device::host()}, {Device::host()})) {
    temporaries.push_back(*Buffer::allocate(T::U8, bytes, Device(device)));
  }
  // Only the first input varies; the second stays on the host, and output and temporaries are the
  // same each time. A new plan can thus only be due to where the first input lies.
  const auto with_temps = [&](Buffer input) {
    return run(run_with_temps(unit, reading({std::move(input), host_floats(a)}), writing({out}), temporaries));
  };
  events.clear();
  ASSERT_TRUE(with_temps(host_floats(a)));
  EXPECT_EQ(events.count("Cached plans is reusable!"), 1u);
  // The size is unchanged and only the device differs, which is enough to make the cached plans
  // unusable.
  const Buffer moved = npu_floats(kSingle, test::ramp(kCount, 5.0F, -1.0F));
  ASSERT_TRUE(with_temps(moved)) << "an input moved to the core";
  EXPECT_EQ(events.count("Will prepare new plans..."), 1u);
  EXPECT_EQ(test::bytes_of(out), floats(sum(test::ramp(kCount, 5.0F, -1.0F), a)));
  const std::shared_ptr<const Plans> replanned = unit->cached_plans();
  EXPECT_NE(replanned, first);
  EXPECT_EQ(replanned->inputs.front().device, Device(kSingle)) << "the cache keeps the plans that ran";
  // The counts run on from the last clear: one reuse with the host input, one new planning with
  // the moved input, and now a second reuse. The planning count staying at 1 shows that the moved
  // layout was cached.
  ASSERT_TRUE(with_temps(moved));
  EXPECT_EQ(events.count("Cached plans is reusable!"), 2u);
  EXPECT_EQ(events.count("Will prepare new plans..."), 1u);
}

TEST(ProgramRun, TheRunAndItsLaunchHappenInsideTheirSpans) {
  const NpuCore npu = core(kSingle);
  const std::shared_ptr<RunProgram> unit = test::single(test::load(test::add_task(kCount), npu), npu);
  const std::vector<float> a = test::ramp(kCount, 0.0F, 1.0F);
  const Buffer out = host_output();
  test::EventCapture events;
  ASSERT_EQ(outcome(run(sprinter::run(unit, reading({host_floats(a), host_floats(a)}), writing({out})))), "<ok>");
  // Messages are looked up by their beginning, as what follows varies. In the expected spans ">"
  // stands for nesting and "|" separates two occurrences of the message.
  const struct {
    const char* message;
    const char* spans;
  } cases[] = {
      {"Run NpuTask: prepared in ", "run"},
      {"Executing ", "run"},
      // Built once by the planning, then by the launch; the plans run in tasks of their own.
      {"singular pe program: ", "run > from_refs | LaunchPlan::execute"},
      {"Finished running all programs.", "run"},
  };
  for (const auto& c : cases) EXPECT_EQ(events.spans_of(c.message), c.spans) << c.message;
}

TEST(ProgramRun, ArgumentsAreCheckedBeforeAnyDeviceWork) {
  const NpuCore npu = core(kSingle);
  const std::shared_ptr<RunProgram> unit = test::single(test::load(test::add_task(kCount), npu), npu);
  // One buffer serves as both inputs in most cases, so a refusal can only come from the argument
  // that a case changes.
  const Buffer in = host_floats(test::ramp(kCount, 0.0F, 1.0F));
  const Buffer other_core = npu_floats(test::kOtherSingle, test::ramp(kCount, 0.0F, 1.0F));
  // The sizes follow from 4-byte floats: a slice of 25 items has 100 bytes and one of 16 has 64,
  // each against a block of 256. The device cases use buffers of the right size, so only their
  // place can be at fault.
  const struct {
    const char* what;
    std::vector<Buffer> inputs;
    std::vector<Buffer> outputs;
    std::string error;
  } cases[] = {
      {"an input too many",
       {in, in, in},
       {host_output()},
       "An incorrect number of input arguments is given for supertask: expected 2, got 3"},
      {"no output", {in, in}, {}, "An incorrect number of output arguments is given for supertask: expected 1, got 0"},
      {"an input of another size",
       {in, in.slice(0, 25)},
       {host_output()},
       "Failed to copy supertask input i1 to NPU device memory: Tried to copy from buffer with 100 item(s) to one with "
       "256 item(s)"},
      {"a short output",
       {in, in},
       {host_output().slice(0, 16)},
       "Failed to copy NPU device memory to supertask output o0: Destination buffer should allow at least 256 bytes to "
       "be written, only but 64 were possible"},
      {"an input on a core that does not share the memory",
       {other_core, in},
       {host_output()},
       "Input #0 should be allocated to `npu:2:0` or CPU, got `npu:2:3`"},
      {"an output there",
       {in, in},
       {npu_floats(test::kOtherSingle, test::ramp(kCount, 0.0F, 0.0F))},
       "Output #0 should be allocated to `npu:2:0` or CPU, got `npu:2:3`"},
  };
  // The locks are taken anew for each case and moved into the run. A refused run must let go of
  // them too, or `in` would stay locked from one case to the next.
  for (const auto& c : cases) {
    std::vector<BufferReadLock> inputs;
    for (const Buffer& buffer : c.inputs) inputs.push_back(*buffer.try_read());
    std::vector<BufferWriteLock> outputs;
    for (const Buffer& buffer : c.outputs) outputs.push_back(*buffer.try_write());
    EXPECT_EQ(outcome(run(sprinter::run(unit, std::move(inputs), std::move(outputs)))), c.error) << c.what;
  }
  // An empty cache after six refusals shows that each came before the planning.
  EXPECT_EQ(unit->cached_plans(), nullptr) << "nothing was planned";

  // On cores that share their memory an input may lie on either, an output only on the run core,
  // where the launch writes it.
  const auto [unified, run_core] = test::unified_cores();
  // Loaded through one core of the pair and run on the other, so the core that holds the binary is
  // not the one that launches it.
  const std::shared_ptr<RunProgram> shared = test::single(test::load(test::add_task(kCount), unified), run_core);
  const std::vector<float> a = test::ramp(kCount, 0.0F, 1.0F);
  const Buffer out = host_output();
  EXPECT_EQ(outcome(run(sprinter::run(shared, reading({npu_floats(test::kUnifiedFirst, a), in}), writing({out})))),
            "<ok>");
  EXPECT_EQ(test::bytes_of(out), floats(sum(a, a)));
  // The same core that was accepted for an input is refused for an output, which tells the two
  // rules apart.
  EXPECT_EQ(outcome(run(sprinter::run(shared, reading({in, in}),
                                      writing({npu_floats(test::kUnifiedFirst, std::vector<float>(kCount))})))),
            "Output #0 should be allocated to `npu:2:7` or CPU, got `npu:2:6`");
}

TEST(ProgramRun, AFailingKernelIsReportedAndLeavesNothingBehind) {
  const NpuCore npu = core(kSingle);
  NpuNode failing =
      test::task(test::kernel({{test::Op::Fail, {27}}}), {256, 256}, {test::placed(0, 256)}, {test::placed(1, 256)});
  const std::shared_ptr<RunProgram> unit = test::single(test::load(std::move(failing), npu, "broken"), npu);
  const Buffer in = host_floats(test::ramp(kCount, 0.0F, 1.0F));
  const Buffer out = npu_floats(kSingle, std::vector<float>(kCount, 0.0F));
  // Read after the program is loaded and `out` is allocated, so any later shortfall is memory that
  // a failed run has kept.
  const uint64_t available = npu->allocator().available();
  test::EventCapture events;
  const std::string error = outcome(run(sprinter::run(unit, reading({in}), writing({out}))));
  EXPECT_EQ(error, "Write to DRAM failed") << "the status the kernel failed with";
  EXPECT_EQ(events.first("Failed to execute programs, "),
            fmt::format("Failed to execute programs, {}\nir_tag of 0th launch: ", error));
  // The error is logged inside the launch's own span, not under "run": the plans are executed in
  // tasks of their own.
  EXPECT_EQ(events.spans_of("Failed to execute programs, "), "LaunchPlan::execute");
  // A failure is answered once the commands it cancelled have given back the run's launch value,
  // temporaries and buffers: each retry, made at once, finds them as they were.
  for (int i = 1; i < 1000; ++i) {
    ASSERT_EQ(npu->allocator().available(), available) << "the temporaries, before run " << i;
    // The lock is a temporary that ends with this statement, so the check does not stand in the
    // way of the run below.
    ASSERT_TRUE(out.try_write()) << "the output, before run " << i;
    device_runtime::Notifier notifier = npu->notifier();
    // Gets the first value only if the failed run has returned it. When none is left,
    // `value_or(0)` makes the comparison fail instead of reading an empty result.
    ASSERT_EQ(notifier.allocate().value_or(0), device_runtime::kNotificationBase) << "the launch value, run " << i;
    // Must be given back at once; otherwise the next round would be handed another value and blame
    // the run for it.
    notifier.free(device_runtime::kNotificationBase);
    const std::string again = outcome(run(sprinter::run(unit, reading({in}), writing({out}))));
    ASSERT_EQ(again, error) << "run " << i;
  }
}

TEST(ProgramRun, AMessageOf1025BytesRunsFromTheTemporaryArea) {
  const NpuCore npu = core(kSingle);
  // Every I/O block adds an entry to the address table of the launch: 109 blocks make its
  // message 1025 bytes long, 108 blocks 1017.
  for (const uint64_t blocks : {108, 109}) {
    NpuNode wide = test::add_task(kCount);
    // The adder uses the first three blocks; the others just lengthen the address table, by 8
    // bytes each (1025 - 1017).
    wide.task_data.io_blocks.resize(blocks, MemoryBlock{256, MemoryKind::NpuDram, {}});
    const std::shared_ptr<RunProgram> unit = test::single(test::load(std::move(wide), npu), npu);
    const std::vector<float> a = test::ramp(kCount, 2.0F, 0.5F);
    const Buffer out = host_output();
    ASSERT_EQ(outcome(run(sprinter::run(unit, reading({host_floats(a), host_floats(a)}), writing({out})))), "<ok>");
    EXPECT_EQ(test::bytes_of(out), floats(sum(a, a)));
    const std::shared_ptr<const Plans> plans = unit->cached_plans();
    const LaunchPlan& launch = *plans->launch_plans.at(0);
    // The message is built again from the cached plan to measure it; nothing is launched by this.
    const uint64_t length = internal::per_core_programs(launch, nullptr, nullptr, 0).at(0).message.to_bytes().size();
    EXPECT_EQ(length, blocks == 109 ? 1025u : 1017u);
    if (blocks == 108) {
      EXPECT_TRUE(launch.indirect_messages.empty()) << "sent as it is";
      EXPECT_EQ(plans->cluster_spans.at(0).size, blocks * 256);
    } else {
      // The blocks take 109 * 256 = 27904 bytes, and the message starts at that offset. Its 1025
      // bytes are rounded up to 5 * 256 = 1280, so the whole span has 29184 bytes. With 108 blocks
      // nothing is added to the 27648.
      EXPECT_EQ(launch.indirect_messages, (std::map<uint64_t, uint64_t>{{0, blocks * 256}}))
          << "stored behind the invocation's blocks";
      EXPECT_EQ(plans->cluster_spans.at(0).size, blocks * 256 + 1280) << "in 1280 bytes";
    }
  }
}

// One program of two results from inputs a and b: sum = a + b in block 2, product = a * b in
// block 3.
SharedProgram sum_and_product(const NpuCore& npu) {
  using test::block;
  using test::Op;
  using test::placed;
  const uint64_t bytes = kCount * 4;
  // The order of the two output placements sets the indices that later programs use:
  // `PrevOutput{0}` is the sum, `PrevOutput{1}` the product. Each output block has a notification
  // of its own, sent after both results are computed.
  return test::load(test::task(test::kernel({{Op::AddF32, {block(2), block(0), block(1), kCount}},
                                             {Op::MulF32, {block(3), block(0), block(1), kCount}},
                                             {Op::Notify, {block(2)}},
                                             {Op::Notify, {block(3)}}}),
                               {bytes, bytes, bytes, bytes}, {placed(0, bytes), placed(1, bytes)},
                               {placed(2, bytes), placed(3, bytes)}),
                    npu);
}

TEST(ProgramRun, TwoResultsPassedOnInPlaceOnOneCore) {
  const NpuCore npu = core(kSingle);
  using test::block;
  using test::Op;
  using test::placed;
  const uint64_t bytes = kCount * 4;
  // sum = a + b and product = a * b; then their sum; then that times c, an input of the unit.
  const SharedProgram both = sum_and_product(npu);
  // The operation reads blocks 0 and 1 and writes block 2, so the first argument given to
  // `add_program` is the left operand.
  const auto binary = [&](Op op) {
    return test::load(test::task(test::kernel({{op, {block(2), block(0), block(1), kCount}}, {Op::Notify, {block(2)}}}),
                                 {bytes, bytes, bytes}, {placed(0, bytes), placed(1, bytes)}, {placed(2, bytes)}),
                      npu);
  };
  // The 3 is the number of inputs of the whole unit, which `Input` indexes; `PrevOutput` indexes
  // the results of the program added just before.
  const auto unit = std::make_shared<RunProgram>(3);
  ASSERT_TRUE(unit->add_program(DeviceRef(npu), both, {program_arg::Input{0}, program_arg::Input{1}}));
  // The product first: the sum's block becomes a window of the product's.
  ASSERT_TRUE(
      unit->add_program(DeviceRef(npu), binary(Op::AddF32), {program_arg::PrevOutput{1}, program_arg::PrevOutput{0}}));
  // Takes a result of the previous program together with a unit input that the first two programs
  // never saw, so `c` has to reach the third one directly.
  ASSERT_TRUE(
      unit->add_program(DeviceRef(npu), binary(Op::MulF32), {program_arg::PrevOutput{0}, program_arg::Input{2}}));
  unit->add_output(0);
  const std::vector<float> a = test::ramp(kCount, 1.0F, 0.5F);
  const std::vector<float> b = test::ramp(kCount, -2.0F, 0.25F);
  const std::vector<float> c = test::ramp(kCount, 3.0F, -0.125F);
  std::vector<float> expected(kCount);
  // Grouped as the three programs compute it, since rounding depends on the grouping. For i = 0: a
  // = 1, b = -2, c = 3 give (-2 + -1) * 3 = -9.
  for (size_t i = 0; i < kCount; ++i) expected[i] = (a[i] * b[i] + (a[i] + b[i])) * c[i];
  const Buffer out = host_output();
  EXPECT_EQ(
      outcome(run(sprinter::run(unit, reading({host_floats(a), host_floats(b), host_floats(c)}), writing({out})))),
      "<ok>");
  EXPECT_EQ(test::bytes_of(out), floats(expected));
}

TEST(ProgramRun, CoresOfTwoDevicesPassTheirResultToAPeer) {
  const auto [first, second] = test::peer_cores();
  ASSERT_EQ(first->handles().size(), 2u) << "a whole chip spans both halves";
  const SharedProgram adder = test::load(test::add_task(kCount), first);
  // Doubles its input: out = x + x.
  const uint64_t bytes = kCount * 4;
  // Both operands are block 0, so the program has a single input, and two blocks are enough.
  const SharedProgram doubler =
      test::load(test::task(test::kernel({{test::Op::AddF32, {test::block(1), test::block(0), test::block(0), kCount}},
                                          {test::Op::Notify, {test::block(1)}}}),
                            {bytes, bytes}, {test::placed(0, bytes)}, {test::placed(1, bytes)}),
                 second);
  // Each program is added with the core it was loaded on. The doubler's input is a result on the
  // first core, so it has to be moved to the second before the doubler can start.
  const auto unit = std::make_shared<RunProgram>(2);
  ASSERT_TRUE(unit->add_program(DeviceRef(first), adder, {program_arg::Input{0}, program_arg::Input{1}}));
  ASSERT_TRUE(unit->add_program(DeviceRef(second), doubler, {program_arg::PrevOutput{0}}));
  unit->add_output(0);
  const std::vector<float> a = test::ramp(kCount, 1.0F, 2.0F);
  const std::vector<float> b = test::ramp(kCount, 0.5F, -1.0F);
  const Buffer out = host_output();
  // The second round has the same layout and runs with the transfer planned in the first, so
  // notifications left by the first must not let it start early.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(outcome(run(sprinter::run(unit, reading({host_floats(a), host_floats(b)}), writing({out})))), "<ok>");
    EXPECT_EQ(test::bytes_of(out), floats(sum(sum(a, b), sum(a, b))));
  }
  // Two programs have one step between them, hence one entry of peer plans.
  ASSERT_EQ(unit->cached_plans()->output_peer_plans.size(), 1u);
}

TEST(ProgramRun, TwoResultsPassedToAPeerEachTravelAlone) {
  const auto [first, second] = test::peer_cores();
  // sum = a + b and product = a * b on the first core, then their sum on the peer: the peer's
  // temporary holds both values, and each copy moves one value into its part of it.
  const SharedProgram both = sum_and_product(first);
  const auto unit = std::make_shared<RunProgram>(2);
  ASSERT_TRUE(unit->add_program(DeviceRef(first), both, {program_arg::Input{0}, program_arg::Input{1}}));
  // The sum becomes the peer's block 0 and the product its block 1. A copy of more than its own
  // 256 bytes, or to the wrong offset, would spoil the neighbouring value and show in the result.
  ASSERT_TRUE(unit->add_program(DeviceRef(second), test::load(test::add_task(kCount), second),
                                {program_arg::PrevOutput{0}, program_arg::PrevOutput{1}}));
  unit->add_output(0);
  const std::vector<float> a = test::ramp(kCount, 1.0F, 0.5F);
  const std::vector<float> b = test::ramp(kCount, -2.0F, 0.25F);
  std::vector<float> expected(kCount);
  // For i = 0, with a = 1 and b = -2, the sum is -1 and the product -2, which makes -3. Sending
  // either value twice would give -2 or -4.
  for (size_t i = 0; i < kCount; ++i) expected[i] = (a[i] + b[i]) + a[i] * b[i];
  const Buffer out = host_output();
  ASSERT_EQ(outcome(run(sprinter::run(unit, reading({host_floats(a), host_floats(b)}), writing({out})))), "<ok>");
  EXPECT_EQ(test::bytes_of(out), floats(expected));
}

}  // namespace
}  // namespace sprinter
