// Loading tasks onto cores of the emulated platform: what a load writes and keeps, the refusals
// of tasks and settings (which leave the core's DRAM as it was), and the instruction-memory
// units of other instruction-buffer counts, in child processes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/debug.h"
#include "base/testing/child_process.h"
#include "base/testing/panic_message.h"
#include "base/testing/temp_dir.h"
#include "program_support.h"
#include "sprinter/program/run.h"

namespace sprinter {
namespace {

using test::core;
using test::kSingle;
using test::run;

// Checks what loading a task puts on a core and what it refuses. The tests start from an adder
// node, change one part of it, load it, then read the staged bytes back or compare the refusal's
// text. The allocator's count of free bytes runs through the tests: it is taken before a load and
// must return once programs are dropped or a load is refused. Settings read from the environment
// need a process of their own, so the `ProgramLoadChild` cases skip unless a parent test starts
// them with a marker variable. `read_back` throws when the copy fails, which keeps its zero-filled
// vector from being compared as if it had been read.
std::vector<uint8_t> read_back(const Core& core, uint64_t address, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  const base::Result<void, NpuError> read = run(core.copy_to_host(address, bytes.data(), length, nullptr));
  if (!read) throw std::runtime_error(fmt::format("{}", read.error()));
  return bytes;
}

// Only the level matters to these tests, as it decides whether a load keeps the backtrace; the
// other fields stay empty.
Backtrace backtrace(ProfileLevel level) { return Backtrace{{}, {}, backtrace_target::Task{}, {}, "", 0, {}, level}; }

TEST(ProgramLoad, StagesTheBinariesAndWeightsAndReservesTheStack) {
  const NpuCore npu = core(kSingle);
  // Taken before anything is loaded, as the last check of this test measures against it.
  const uint64_t available = npu->allocator().available();
  NpuNode node = test::add_task(64);
  // The expected bytes are copied out first, so that the later comparison does not depend on what
  // becomes of the node.
  const std::vector<uint8_t> binary(node.binaries[0].binary.as_slice().begin(),
                                    node.binaries[0].binary.as_slice().end());
  // Two of the three are at error level, and the load must keep just those: `backtraces.at(0)`
  // holds 2 further down.
  node.binaries[0].backtraces = {backtrace(ProfileLevel::Error), backtrace(ProfileLevel::Warn),
                                 backtrace(ProfileLevel::Error)};
  // The data is shorter than its block, and the block is no multiple of 256. The 300 bytes are
  // rounded up to 512 for the reservation, and the 200 bytes of data are found at its start.
  node.task_data.weight_block = MemoryBlock{300, MemoryKind::NpuDram, IrBuffer::from_vec(test::counting(200))};
  node.task_data.dram_stack_block = MemoryBlock{1000, MemoryKind::NpuDram, {}};
  test::EventCapture events;
  SharedProgram program = test::load(node, npu, "adder");

  // The log gives sizes before rounding: the stack as 0x3e8 = 1000 bytes although 1024 are
  // reserved, the binary as 0x3c = 60 bytes although its loaded state has 256. Each I/O block is
  // 64 floats of 4 bytes.
  EXPECT_EQ(events.first("Loading task"),
            "Loading task to core npu:2:0: io block = [256, 256, 256], dram stack = 0x3e8, heap size = 0x0\n"
            "\t0: insn size = dram 0x3c stack sizes = insn 0x0");
  EXPECT_EQ(events.count("NPU DRAM stack is not reserved, allocating new one."), 1u);
  ASSERT_EQ(program->double_buffering_loaded_states.size(), 1u);
  const DoubleBufferingLoadedState& state = program->double_buffering_loaded_states[0];
  EXPECT_EQ(state.size, 256u);
  EXPECT_EQ(state.unit_size, npu->instruction_memory_size() / 2) << "two instruction buffers unless set";
  EXPECT_EQ(read_back(*npu, state.dram_addr, binary.size()), binary);
  ASSERT_TRUE(program->weight);
  EXPECT_EQ(program->weight->size(), 512u);
  EXPECT_EQ(read_back(*npu, program->weight->addr(), 200), test::counting(200));
  ASSERT_TRUE(program->dram_stack);
  EXPECT_EQ(program->dram_stack->size_in_bytes(), 1024u);
  EXPECT_EQ(program->backtraces.at(0)->size(), 2u) << "the error-level backtraces";
  const std::string text = fmt::format("{:?}", base::dbg(*program));
  EXPECT_TRUE(text.starts_with("Program { prep_core: <Core npu:2:0>, weight: Some(<GuardedSpan(DRAM) 0x200 [")) << text;
  EXPECT_NE(text.find(", io_block_sizes: b0=0x100* b1=0x100* b2=0x100*, inputs: i0=b0(0x100*) i1=b1(0x100*), "
                      "outputs: o0=b2(0x100*), dram_stack: Some("),
            std::string::npos)
      << text;
  // The DRAM address and the span's text depend on where the allocator placed the binary, so both
  // are taken from the loaded program and not written out.
  EXPECT_TRUE(text.ends_with(
      ", backtraces: 1, double_buffering_loaded_states: [DoubleBufferingLoadedState { "
      "dram_addr: " +
      fmt::format("{:#x}", state.dram_addr) + " }], double_buffering_loaded_spans: [" +
      base::debug_string(*program->double_buffering_loaded_spans[0]) + "], ir_tag: \"\", alias: \"adder\" }"))
      << text;

  // Without this the message of the first load would still be counted, and the check for 0
  // allocations below would fail.
  events.clear();
  // The reservation is looked up by device. It lives until the end of the test, which is why 4096
  // bytes are still missing in the last check.
  const ReservedStacks reserved{{kSingle, *Buffer::allocate(BufferElementType::U8, 4096, Device(kSingle))}};
  {
    NpuNode again = test::add_task(64);
    again.task_data.dram_stack_block = MemoryBlock{1000, MemoryKind::NpuDram, {}};
    const base::Result<SharedProgram, ProgramLoadError> shared =
        run(load_to_device(std::move(again), "tag", std::nullopt, DeviceRef(npu), reserved));
    ASSERT_TRUE(shared);
    // Comparing the storage, not the size, shows that the program shares the reserved buffer and
    // did not allocate a stack of its own.
    EXPECT_EQ((*shared)->dram_stack->storage(), reserved.at(kSingle).storage()) << "the reservation itself";
    EXPECT_EQ(events.count("NPU DRAM stack is not reserved, allocating new one."), 0u);
    EXPECT_EQ(*(*shared)->ir_tag, "tag");
    // No alias was passed, so the default name is used; the first load passed "adder" and left the
    // tag empty.
    EXPECT_EQ(*(*shared)->alias, "Task");
  }
  // A stack of 8192 bytes does not fit the 4096 reserved. This is a broken precondition of the
  // caller, so it ends in a panic and not in a `ProgramLoadError`.
  EXPECT_EQ(base::testing::panic_message([&] {
              NpuNode small = test::add_task(64);
              small.task_data.dram_stack_block = MemoryBlock{8192, MemoryKind::NpuDram, {}};
              (void)run(load_to_device(std::move(small), {}, {}, DeviceRef(npu), reserved));
            }),
            "assertion failed: buf.bytes() >= block.size");
  EXPECT_LT(npu->allocator().available(), available);
  // The first program is the last one still held: the shared one went with its block, the one with
  // the small reservation was never made.
  program.reset();
  EXPECT_EQ(npu->allocator().available(), available - 4096) << "programs give their DRAM back; the reservation stays";
}

TEST(ProgramLoad, ANodeWithoutBinariesLoadsWithNothingStaged) {
  const NpuCore npu = core(kSingle);
  const uint64_t available = npu->allocator().available();
  NpuNode node = test::add_task(64);
  node.binaries.clear();
  test::EventCapture events;
  const SharedProgram program = test::load(std::move(node), npu);
  // The header line is still logged, and the list of binaries after the tab is empty.
  EXPECT_EQ(events.first("Loading task"),
            "Loading task to core npu:2:0: io block = [256, 256, 256], dram stack = 0x0, heap size = 0x0\n\t");
  EXPECT_EQ(events.count("Loaded task to core npu:2:0"), 1u);
  EXPECT_TRUE(program->double_buffering_loaded_states.empty());
  EXPECT_TRUE(program->double_buffering_loaded_spans.empty());
  EXPECT_TRUE(program->backtraces.empty());
  EXPECT_EQ(program->inputs.size(), 2u);
  // The node still names three I/O blocks of 256 bytes. They cost nothing here because a load only
  // records them; their memory is found when the program runs.
  EXPECT_EQ(npu->allocator().available(), available) << "no DRAM taken";
  // A run has no part to launch: its planning stops.
  const std::shared_ptr<RunProgram> unit = test::single(program, npu);
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)temp_requirements(*unit, {Device::host(), Device::host()}, {Device::host()}); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(ProgramLoad, RefusalsLeaveTheCoreAsItWas) {
  const NpuCore npu = core(kSingle);
  const uint64_t dram = npu->allocator().dram_size();
  // Each case differs from a loadable adder in one respect, so the refusal can only come from that
  // change.
  const auto changed = [](auto change) {
    NpuNode node = test::add_task(64);
    change(node);
    return node;
  };
  // The limits are met from just outside where that is cheap: 253 blocks against 252, and 32768
  // backtraces, which doubled make 65536 where 16 bits end at 65535. The two DRAM cases differ in
  // where they stop: the I/O blocks fail on their computed total, the weights on the allocation
  // itself.
  const struct {
    const char* what;
    NpuNode node;
    std::string error;
  } cases[] = {
      {"more blocks than a launch names",
       changed([](NpuNode& node) { node.task_data.io_blocks.resize(253, MemoryBlock{256, MemoryKind::NpuDram, {}}); }),
       "A task of 253 I/O blocks exceeds the 252 that a launch can address"},
      {"an input past its block", changed([](NpuNode& node) { node.task_data.inputs[1] = test::placed(1, 4, 255); }),
       "Input i1 refers to the extent 0xff+100 of I/O block b1 which is only 0x100 bytes long"},
      {"a binary larger than a unit", changed([&](NpuNode& node) {
         // One byte above half of the instruction memory. Sizes are rounded up to 256 before the
         // comparison, so the message names the unit size plus 256, not plus 1.
         node.binaries[0].binary = IrBuffer::allocate(npu->instruction_memory_size() / 2 + 1);
       }),
       fmt::format("Expected binary size {} exceeds insn mem unit size {}", npu->instruction_memory_size() / 2 + 256,
                   npu->instruction_memory_size() / 2)},
      {"weights longer than their block", changed([](NpuNode& node) {
         // The 8 bytes are held against the block's own 4, although a reservation rounded up to
         // 256 bytes would have room for them.
         node.task_data.weight_block = MemoryBlock{4, MemoryKind::NpuDram, IrBuffer::from_vec(test::counting(8))};
       }),
       "The weight buffer of 8 bytes is longer than its block of 4 bytes"},
      {"too many backtraces for the profile count",
       changed([](NpuNode& node) { node.binaries[0].backtraces.resize(32768, backtrace(ProfileLevel::Error)); }),
       "Binary 0 keeps 32768 backtraces: twice that must fit the 16-bit profile count"},
      {"temporaries beyond the DRAM",
       changed([&](NpuNode& node) { node.task_data.io_blocks.push_back(MemoryBlock{dram, MemoryKind::NpuDram, {}}); }),
       fmt::format("alloc_size overflow: the I/O blocks and profile regions of the task need more than the {:#x} "
                   "bytes of DRAM of `npu:2:0`",
                   dram)},
      {"weights beyond the free DRAM",
       changed([&](NpuNode& node) { node.task_data.weight_block = MemoryBlock{dram, MemoryKind::NpuDram, {}}; }),
       "Out of memory"},
  };
  const uint64_t available = npu->allocator().available();
  for (const auto& c : cases) {
    const base::Result<SharedProgram, ProgramLoadError> loaded =
        run(load_to_device(c.node, std::nullopt, std::nullopt, DeviceRef(npu), {}));
    // A load that unexpectedly succeeds yields "<loaded>", so the failure shows up as a text
    // difference and `error()` is not called on a success.
    EXPECT_EQ(loaded ? "<loaded>" : fmt::format("{}", loaded.error()), c.error) << c.what;
    // Checked after each case, so that a leak is reported under the case that caused it.
    EXPECT_EQ(npu->allocator().available(), available) << c.what;
  }
  const base::Result<SharedProgram, ProgramLoadError> on_host =
      run(load_to_device(test::add_task(4), std::nullopt, std::nullopt, DeviceRef(HostRef{}), {}));
  EXPECT_EQ(fmt::format("{}", on_host.error()), "`cpu` is not an NPU device");
}

// Cases run in a process of their own, whose NUM_INST_BUFFERING the parent chose.
bool in_program_load_child() { return std::getenv("VL_PROGRAM_LOAD_CHILD") != nullptr; }

TEST(ProgramLoadChild, BinariesAgainstUnitsOf32768Bytes) {
  if (!in_program_load_child()) GTEST_SKIP() << "runs in a child process";
  const NpuCore npu = core(kSingle);
  // The sizes below hold only for this unit: 0x160000 bytes in 44 parts are 32768 each. A changed
  // memory size or buffer count stops the test here.
  ASSERT_EQ(npu->instruction_memory_size() / 44, 32768u);
  NpuNode fits = test::add_task(4);
  fits.binaries[0].binary = IrBuffer::allocate(32768);
  EXPECT_EQ(test::load(std::move(fits), npu)->double_buffering_loaded_states.at(0).unit_size, 32768u);
  NpuNode over = test::add_task(4);
  // One byte more than a unit rounds up to 129 * 256 = 33024, the size in the message.
  over.binaries[0].binary = IrBuffer::allocate(32769);
  const base::Result<SharedProgram, ProgramLoadError> refused =
      run(load_to_device(std::move(over), std::nullopt, std::nullopt, DeviceRef(npu), {}));
  EXPECT_EQ(fmt::format("{}", refused.error()), "Expected binary size 33024 exceeds insn mem unit size 32768");
}

TEST(ProgramLoadChild, RefusedCount) {
  if (!in_program_load_child()) GTEST_SKIP() << "runs in a child process";
  // A node without binaries needs the count as much.
  std::vector<NpuNode> nodes;
  nodes.push_back(test::add_task(4));
  nodes.push_back(test::add_task(4));
  nodes.back().binaries.clear();
  for (NpuNode& node : nodes) {
    const base::Result<SharedProgram, ProgramLoadError> refused =
        run(load_to_device(std::move(node), std::nullopt, std::nullopt, DeviceRef(core(kSingle)), {}));
    // The parent passes the expected text in `VL_EXPECTED`, which must be set whenever the marker
    // variable is: a null pointer cannot be compared with a string.
    EXPECT_EQ(refused ? "<loaded>" : fmt::format("{}", refused.error()), std::getenv("VL_EXPECTED"));
  }
}

TEST(ProgramLoad, InstructionBufferCountOfTheProcess) {
  const base::testing::TempDir dir("program-load");
  const base::testing::ChildRun units =
      base::testing::run_test_child(dir.path(), "ProgramLoadChild.BinariesAgainstUnitsOf32768Bytes",
                                    {"NUM_INST_BUFFERING="}, {"VL_PROGRAM_LOAD_CHILD=1", "NUM_INST_BUFFERING=44"});
  EXPECT_TRUE(units.succeeded()) << units.console;
  // The first two are refused as text: zero buffers, and a digit followed by a blank. The third
  // parses, but 0x160000 / 3 is 0x75555 rounded down, and its last three hex digits would have to
  // be 0 for a multiple of 4096. The 44 used above passes, with 32768 = 8 * 4096.
  const struct {
    const char* count;
    const char* error;
  } refusals[] = {
      {"0",
       "invalid NUM_INST_BUFFERING: \"0\" is no count of instruction buffers (decimal digits with an optional "
       "\"+\", at least 1)"},
      {"4 ",
       "invalid NUM_INST_BUFFERING: \"4 \" is no count of instruction buffers (decimal digits with an optional "
       "\"+\", at least 1)"},
      {"3",
       "NUM_INST_BUFFERING = 3 divides the instruction memory of 0x160000 bytes into units of 0x75555 bytes, which "
       "are no multiple of the 4096-byte alignment of launches"},
  };
  // One child for each value, since a process has one count for all its loads.
  for (const auto& c : refusals) {
    const base::testing::ChildRun child =
        base::testing::run_test_child(dir.path(), "ProgramLoadChild.RefusedCount", {"NUM_INST_BUFFERING="},
                                      {"VL_PROGRAM_LOAD_CHILD=1", std::string("NUM_INST_BUFFERING=") + c.count,
                                       std::string("VL_EXPECTED=") + c.error});
    EXPECT_TRUE(child.succeeded()) << c.count << "\n" << child.console;
  }
}

}  // namespace
}  // namespace sprinter
