/*
 * Runs whole programs on an emulated two-chip tree and compares the returned status and the DRAM
 * left behind. A test builds statements, places kernels and operands in DRAM through the fixture,
 * and hands a sequence to run(), which returns the program's final status. Init, posted
 * notifications and DRAM outlast a single program, so the order of runs within a test matters.
 * Await timeouts are short so that an await meant to fail does so quickly; tests whose awaits must
 * succeed across threads raise them by rewriting the marker.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>

#include "npu-emulator/test_kernels.h"
#include "support.h"

namespace npu_emulator::test {
namespace {

namespace inst = pert_ipc::inst;

// Unprofiled unless a level, an address and an operand are given; the operand is the length of the
// profile queue in 8-byte words.
PertStmt launch(uint32_t entry, std::vector<uint64_t> table, uint8_t profile_level = 0, uint64_t profile_address = 0,
                uint16_t profile_operand = 0) {
  return PertInst::with_len_2(entry, profile_level, profile_address, profile_operand,
                              *pert_ipc::PertValue::slice(std::move(table)));
}

// Wraps an instruction directly, for operands that the builder functions do not offer, such as a
// table given as a variable.
PertStmt raw(PertInst instruction) { return PertStmt::inst(std::move(instruction)); }

class ProgramRuntime : public ::testing::Test {
 protected:
  ProgramRuntime() : tree_(short_awaits()) {}

  // Static because the constructor calls it to build tree_, before the fixture has any members.
  static TreeSettings short_awaits() {
    TreeSettings settings = TreeSettings::with_chips(2);
    settings.await_timeout_ms = 50;
    return settings;
  }

  // npu0pe0's DRAM starts at the window of PE 0.
  std::vector<uint8_t> read(uint64_t address, size_t length) {
    return tree_.read_dram(0, kWindowBase + address, length);
  }
  void write(uint64_t address, const std::vector<uint8_t>& bytes) { tree_.write_dram(0, kWindowBase + address, bytes); }

  // Places the kernel in DRAM at 0x10000 and loads it to instruction memory at `entry`.
  PertStmt load(const KernelBuilder& kernel, uint32_t entry = 0) {
    const std::vector<uint8_t> bytes = kernel.bytes();
    // The DRAM write happens when the statement is built, not when it runs. The address is fixed,
    // so two kernels loaded in one program would overwrite each other; build the statement just
    // before the run that uses it.
    write(0x10000, bytes);
    return PertInst::with_len_0(0x10000, entry, static_cast<uint32_t>(bytes.size()));
  }

  PertStatus run0(std::vector<PertStmt> body) {
    // The init goes in front, so run0({}) is a program of a bare init. It names no peers and asks
    // for no profiling.
    body.insert(body.begin(), init("npu0pe0"));
    return run(tree_, "npu0pe0", seq(std::move(body)));
  }

  EmulatedTree tree_;
};

TEST_F(ProgramRuntime, LaunchRunsTheTestKernelOnTheAddressTable) {
  write(0x100, floats({1.5f, -2.0f, 3e38f, 0.0f}));
  write(0x200, floats({2.25f, 0.5f, 3e38f, -0.0f}));
  KernelBuilder kernel;
  // Operands may be table entries or plain addresses: here entry 0 resolves to 0x300, entry 1 to
  // 0x100 and entry 2 to 0x200, while the other operations write to literal addresses.
  kernel.add(KernelOp::AddF32, {table_entry(0), table_entry(1), table_entry(2), 4})
      .add(KernelOp::MulF32, {0x400, table_entry(1), table_entry(2), 4})
      .add(KernelOp::Copy, {0x500, 0x100, 8})
      .add(KernelOp::FillU32, {0x600, 2, 0xdeadbeef});
  ASSERT_EQ(run0({load(kernel, 0x3000), launch(0x3000, {0x300, 0x100, 0x200})}), PertStatus::Success);
  const float inf = std::numeric_limits<float>::infinity();
  // 3e38 + 3e38 passes the largest float, about 3.4e38, and becomes infinity. Bytes are compared,
  // so the sign of zero counts: 0 + -0 is 0, but 0 * -0 in the product below is -0.
  EXPECT_EQ(read(0x300, 16), floats({3.75f, -1.5f, inf, 0.0f}));
  EXPECT_EQ(read(0x400, 16), floats({3.375f, -1.0f, inf, -0.0f}));
  EXPECT_EQ(read(0x500, 8), floats({1.5f, -2.0f}));
  // Two words are filled; the last four bytes, still zero, show that it stopped there.
  EXPECT_EQ(read(0x600, 12), (std::vector<uint8_t>{0xef, 0xbe, 0xad, 0xde, 0xef, 0xbe, 0xad, 0xde, 0, 0, 0, 0}));
}

TEST_F(ProgramRuntime, GatherRowsCopiesTheTableRowOfEachId) {
  write(0x100, floats({0.5f, 1.5f, 10.0f, 11.0f, -3.0f, -4.0f}));  // three rows of two
  const auto ids = [](std::vector<int32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
  };
  write(0x200, ids({2, 0, 2, 1}));
  KernelBuilder kernel;
  // After the destination, table and ids come 4 ids, 2 columns and 3 rows. Row 2 starts at 0x100 +
  // 2 * 8 = 0x110 and holds -3 and -4.
  kernel.add(KernelOp::GatherRowsF32, {table_entry(0), table_entry(1), table_entry(2), 4, 2, 3});
  ASSERT_EQ(run0({load(kernel), launch(0, {0x300, 0x100, 0x200})}), PertStatus::Success);
  EXPECT_EQ(read(0x300, 32), floats({-3.0f, -4.0f, 0.5f, 1.5f, -3.0f, -4.0f, 10.0f, 11.0f}));
  // Valid ids are 0 to 2. 3 is the first past the end, and -1 must be treated as negative and not
  // as a huge row number.
  for (const int32_t outside : {3, -1}) {
    write(0x200, ids({0, outside}));
    EXPECT_EQ(run0({load(kernel), launch(0, {0x300, 0x100, 0x200})}), PertStatus::InvalidDramAddr) << outside;
  }
}

TEST_F(ProgramRuntime, LetBindsTheAddressTableOfItsBody) {
  write(0x100, floats({1.0f, 2.0f}));
  KernelBuilder kernel;
  // With the table {0x100, 0x800} the first copy moves 4 bytes from 0x100 to 0x800 and the second
  // from 0x104 to 0x808, so the word at 0x804 keeps its zero.
  kernel.add(KernelOp::Copy, {table_entry(1), table_entry(0), 4}).add(KernelOp::Copy, {table_entry(1, 8), table_entry(0, 4), 4});
  // The launch names variable 3 in place of a table; let_in() supplies it, and the same body run
  // without the let has nothing to look up.
  const PertStmt body = raw(inst::Launch{0, 0, 0, 0, pert_ipc::pert_value::Var{3}});
  ASSERT_EQ(run0({load(kernel), *PertStmt::let_in(3, {0x100, 0x800}, body)}), PertStatus::Success);
  EXPECT_EQ(read(0x800, 12), floats({1.0f, 0.0f, 2.0f})) << "an entry's offset in bits 16 to 47";
  EXPECT_EQ(run0({load(kernel), body}), PertStatus::InvalidOperandIndex) << "var(3) unbound";
}

TEST_F(ProgramRuntime, FailuresEndTheProgramWithTheirStatus) {
  // Loads a kernel of one operation, then launches it.
  const auto kernel = [this](KernelOp op, std::initializer_list<uint64_t> operands, std::vector<uint64_t> table = {}) {
    // Calls load(), so it writes the kernel to 0x10000 as soon as it is called.
    KernelBuilder builder;
    builder.add(op, operands);
    return std::vector<PertStmt>{load(builder), launch(0, std::move(table))};
  };
  std::vector<uint8_t> unknown_op = KernelBuilder().add(KernelOp::Copy, {0, 0, 0}).bytes();
  unknown_op[12] = 99;
  // Kept clear of 0x10000, which the kernels built for the other cases overwrite.
  write(0x20000, unknown_op);
  // The ELF magic alone. Launched as a kernel it does nothing and succeeds; read as a stored
  // message by a later case it fails to parse.
  write(0x30000, {0x7f, 'E', 'L', 'F'});
  // The first address past DRAM as the device sees it, since its address 0 is kWindowBase. A fill
  // of two words from beyond - 4 thus has its second word outside.
  const uint64_t beyond = kDefaultDramSize - kWindowBase;
  const auto body = [](auto... statements) { return std::vector<PertStmt>{PertStmt(statements)...}; };

  // The bodies are functions and not ready statements because building a kernel writes DRAM. Built
  // up front, the cases would all find the last kernel at 0x10000.
  const struct {
    const char* what;
    std::function<std::vector<PertStmt>()> body;
    PertStatus status;
  } cases[] = {
      {"kernel fail op", [&] { return kernel(KernelOp::Fail, {27}); }, PertStatus::WriteToDramFailed},
      {"table entry past the table", [&] { return kernel(KernelOp::Copy, {table_entry(1), 0, 4}, {8}); },
       PertStatus::InvalidOperandIndex},
      {"kernel outside DRAM", [&] { return kernel(KernelOp::FillU32, {beyond - 4, 2, 0}); },
       PertStatus::InvalidDramAddr},
      {"unknown kernel operation", [&] { return body(PertInst::with_len_0(0x20000, 0, 40), launch(0, {})); },
       PertStatus::ProgramBinaryFailed},
      {"foreign binary is a no-op", [&] { return body(PertInst::with_len_0(0x30000, 0, 4), launch(0, {})); },
       PertStatus::Success},
      {"entry not page aligned", [&] { return body(raw(inst::Launch{100, 0, 0, 0, *pert_ipc::PertValue::slice({})})); },
       PertStatus::InvalidAlignment},
      {"load_inst outside DRAM", [&] { return body(PertInst::with_len_0(beyond, 0, 1)); }, PertStatus::InvalidDramAddr},
      {"load_inst past instruction memory", [&] { return body(PertInst::with_len_0(0, 0xffff'f000, 0x2000)); },
       PertStatus::InvalidMemorySize},
      {"await without notify", [&] { return body(PertInst::with_len_3(kValue)); }, PertStatus::NpuWaitTimeout},
      {"await of a list",
       [&] { return body(PertInst::with_len_6(device("npu0pe0"), 1), PertInst::with_len_4({1, 2})); },
       PertStatus::NpuWaitTimeout},
      {"notify_to a chip that is no peer", [&] { return body(PertInst::with_len_6(device("npu1pe0"), kValue)); },
       PertStatus::InvalidPeId},
      {"notify_to beyond the tree", [&] { return body(PertInst::with_len_6(device("npu5pe0"), kValue)); },
       PertStatus::InvalidPeId},
      {"indirect outside DRAM", [&] { return body(PertInst::with_len_10(beyond, 16)); }, PertStatus::InvalidDramAddr},
      {"indirect of no message", [&] { return body(PertInst::with_len_10(0x30000, 16)); }, PertStatus::ParseFailed},
      {"profile flush without room for its head", [&] { return body(PertInst::with_len_13(0x100, 15)); },
       PertStatus::InvalidMemorySize},
      {"debug_step with no launch stopped", [&] { return body(raw(inst::DebugStep{})); }, PertStatus::InvalidConfig},
      {"sleep", [&] { return body(raw(inst::Sleep{100})); }, PertStatus::Success},
      {"seq stops at the first failure",
       [&] {
         std::vector<PertStmt> failing = kernel(KernelOp::Fail, {33});
         // Posted after the failing launch, so it must not take effect; the await of 5 after the
         // loop checks that.
         failing.push_back(PertInst::with_len_6(device("npu0pe0"), 5));
         return failing;
       },
       PertStatus::DeviceBusy},
  };
  // The cases share one device, and each run starts with a fresh init, so a failed program does
  // not keep the next from running.
  for (const auto& c : cases) EXPECT_EQ(run0(c.body()), c.status) << c.what;
  EXPECT_EQ(run0({PertInst::with_len_3(5)}), PertStatus::NpuWaitTimeout) << "the failed seq posted nothing";
}

TEST_F(ProgramRuntime, NotifyOpAndTheRunTokenOfAFailedProgram) {
  constexpr uint64_t kToken = 0x40'0000'0000;
  KernelBuilder notifying;
  // The table entry is used as the value to post and not as an address. The await in the same
  // program then finds it on its own device.
  notifying.add(KernelOp::Notify, {table_entry(0)});
  EXPECT_EQ(run0({load(notifying), launch(0, {kValue}), PertInst::with_len_3(kValue)}), PertStatus::Success);

  KernelBuilder failing;
  failing.add(KernelOp::Fail, {27});
  const PertStmt post = PertInst::with_len_6(device("npu0pe0"), kToken);
  const PertStmt take = PertInst::with_len_3(kToken);
  // Count of the token through the runs: this post makes 1. The next program takes it, fails and
  // gives it back, so 1 again. The third takes it, posts it and fails, and is not credited a
  // second time, so still 1. One take succeeds and the next times out.
  ASSERT_EQ(run0({post}), PertStatus::Success);
  EXPECT_EQ(run0({take, load(failing), launch(0, {})}), PertStatus::WriteToDramFailed);
  EXPECT_EQ(run0({take, post, load(failing), launch(0, {})}), PertStatus::WriteToDramFailed)
      << "the failed program gave its token back; this one posts it itself, once";
  EXPECT_EQ(run0({take}), PertStatus::Success);
  EXPECT_EQ(run0({take}), PertStatus::NpuWaitTimeout) << "once";
}

TEST_F(ProgramRuntime, InitIsRequiredAndChecked) {
  // These use run() directly because run0() would put an init in front.
  EXPECT_EQ(run(tree_, "npu0pe1", PertInst::with_len_3(kValue)), PertStatus::InvalidConfig);
  EXPECT_EQ(run(tree_, "npu0pe1", init("npu0pe0")), PertStatus::InvalidPeId) << "init of another device";
  EXPECT_EQ(run(tree_, "npu0pe1", init("npu0pe1", {device("npu7pe0")})), PertStatus::InvalidPeId);
  // The first init of this device that succeeds. It has to come before the deinit check, which
  // needs an init to forget.
  EXPECT_EQ(run(tree_, "npu0pe1",
                seq({init("npu0pe1"), PertInst::with_len_6(device("npu0pe1"), 1), PertInst::with_len_3(1)})),
            PertStatus::Success);
  EXPECT_EQ(run(tree_, "npu0pe1", seq({PertInst::with_len_12(), PertInst::with_len_6(device("npu0pe1"), 1)})),
            PertStatus::InvalidConfig)
      << "deinit forgets the init";
}

TEST_F(ProgramRuntime, ParRunsItsChildrenSideBySide) {
  // The first await is met by the notify beside it; nothing posts kValue + 1, so the second runs
  // into the 50 ms limit and its status becomes that of the whole block.
  EXPECT_EQ(run0({par({PertInst::with_len_3(kValue), PertInst::with_len_3(kValue + 1),
                       PertInst::with_len_6(device("npu0pe0"), kValue)})}),
            PertStatus::NpuWaitTimeout)
      << "the failing child's status";
  // In order, the await would time out before the notify runs.
  TreeSettings settings = short_awaits();
  settings.await_timeout_ms = 30000;
  // The running tree picks up the new limit. With 30 seconds a slow start of one child cannot make
  // the await fail.
  tree_.rewrite_marker(settings);
  EXPECT_EQ(run0({par({PertInst::with_len_3(kValue), PertInst::with_len_6(device("npu0pe0"), kValue)})}),
            PertStatus::Success);
}

TEST_F(ProgramRuntime, NotifyReachesPeerDevicesOfOtherChips) {
  TreeSettings settings = short_awaits();
  settings.await_timeout_ms = 5000;
  tree_.rewrite_marker(settings);
  // The init is a program of its own; the await below carries none and relies on this one still
  // holding.
  ASSERT_EQ(run(tree_, "npu1pe4-7", init("npu1pe4-7")), PertStatus::Success);
  auto waiting = std::async(std::launch::async, [&] { return run(tree_, "npu1pe4-7", PertInst::with_len_3(kValue)); });
  // Without peers in its init, npu0pe0 may not reach chip 1, so the waiting program stays blocked.
  EXPECT_EQ(run0({PertInst::with_len_6(device("npu1pe4-7"), kValue)}), PertStatus::InvalidPeId);
  // The init names npu1pe0, yet the notify goes to npu1pe4-7: naming one device of a chip opens
  // the others on it as well.
  EXPECT_EQ(run(tree_, "npu0pe0",
                seq({init("npu0pe0", {device("npu1pe0")}), PertInst::with_len_6(device("npu1pe4-7"), kValue)})),
            PertStatus::Success);
  EXPECT_EQ(waiting.get(), PertStatus::Success);
}

TEST_F(ProgramRuntime, IndirectExecutionRunsTheMessageStoredInDram) {
  std::vector<uint8_t> stored = message(PertInst::with_len_6(device("npu0pe0"), kValue));
  // The message's own header says where it ends, so the 0xee bytes up to 256 must be ignored.
  stored.resize(256, 0xee);  // padding up to the length given
  write(0x40000, stored);
  EXPECT_EQ(run0({PertInst::with_len_10(0x40000, 256), PertInst::with_len_3(kValue)}), PertStatus::Success);

  // A message that runs the message at 0x50000, which is itself. It has to end with a status and
  // not recurse without limit.
  const std::vector<uint8_t> itself = message(PertInst::with_len_10(0x50000, 64));
  write(0x50000, itself);
  EXPECT_EQ(run0({PertInst::with_len_10(0x50000, 64)}), PertStatus::InvalidConfig) << "indirection stops nesting";
}

// Puts the number together low byte first. A width of 6 reads a 48-bit field; the width must not
// exceed 8, and the bytes must reach offset + width.
uint64_t u64_at(const std::vector<uint8_t>& bytes, size_t offset, size_t width = 8) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

TEST_F(ProgramRuntime, ProfilingWritesQueueWordsAndPertRecords) {
  KernelBuilder kernel;
  // The sleep puts time between a launch's begin and end, so that their stamps differ.
  kernel.add(KernelOp::Sleep, {10});
  // What an earlier run left in the regions and after them.
  write(0x1000, std::vector<uint8_t>(0x1000, 0xee));
  // The native library's queue of two words takes the launches' words, named by the launch.
  tree_.device("npu0pe0").with_controls(
      [](HostControls& controls) { controls.profile_queue = ProfileQueue{kWindowBase + 0x900, 2}; });
  // Five launches with queues of 2, 34 and 1 words, one at level 0 and one of 0 words, then a
  // flush into 64 bytes: a 16-byte head and three 16-byte records.
  ASSERT_EQ(run(tree_, "npu0pe0",
                seq({init("npu0pe0", {}, 1), load(kernel), launch(0, {}, 1, 0x1000, 2), launch(0, {}, 1, 0x1100, 34),
                     launch(0, {}, 1, 0x1400, 1), launch(0, {}, 0, 0x1500, 2), launch(0, {}, 1, 0x1600, 0),
                     PertInst::with_len_13(0x800, 16 + 3 * 16)})),
            PertStatus::Success);

  // A profiled launch's queue fills whole 256-byte blocks: the task's record (uid 0) begins it
  // and ends it in the last word, and the words between are cleared.
  struct Region {
    uint64_t address;
    size_t words;
  };
  // Two words take one block of 256 bytes, or 32 words. 34 words are 272 bytes, so they take two
  // blocks, or 64 words, and end at 0x1300.
  for (const Region region : {Region{0x1000, 32}, Region{0x1100, 64}}) {
    const std::vector<uint8_t> queue = read(region.address, region.words * 8);
    const uint64_t first = u64_at(queue, 0);
    const uint64_t last = u64_at(queue, 8 * (region.words - 1));
    // The low 14 bits of a word hold the uid and the bits from 16 up the time. The old 0xee
    // filling would give a uid of 0x2eee here, so zero also shows that the word was written.
    EXPECT_EQ(first & 0x3fff, 0u) << "begin word at " << region.address;
    EXPECT_EQ(last & 0x3fff, 0u) << "end word at " << region.address;
    EXPECT_GT(first >> 16, 0u) << region.address;
    EXPECT_LT(first >> 16, last >> 16) << region.address;
    // For the one-block queue these are the 240 bytes between the first and last words.
    EXPECT_EQ(std::vector<uint8_t>(queue.begin() + 8, queue.end() - 8), std::vector<uint8_t>(queue.size() - 16, 0))
        << region.address;
  }
  EXPECT_LT(u64_at(read(0x1000, 8), 0) >> 16, u64_at(read(0x1100, 8), 0) >> 16) << "launch 2 ran later";
  EXPECT_EQ(read(0x1300, 0x100), std::vector<uint8_t>(0x100, 0xee)) << "past the second queue's blocks";
  // One word holds no record; an unprofiled launch and one without words write nothing.
  EXPECT_EQ(read(0x1400, 0x300), std::vector<uint8_t>(0x300, 0xee));

  const std::vector<uint8_t> library_queue = read(0x900, 16);
  // The queue has room for one begin and one end word, so each launch replaces the pair before it
  // and the fifth one's stays.
  EXPECT_EQ(u64_at(library_queue, 0) & 0x3fff, 5u) << "the last launch's begin word";
  EXPECT_EQ(u64_at(library_queue, 8) & 0x3fff, 5u) << "the last launch's end word";

  // Reads one record more than the flush had room for, to see that the fourth was not written.
  const std::vector<uint8_t> records = read(0x800, 16 + 4 * 16);
  EXPECT_EQ(u64_at(records, 0), 3u) << "ten stamps, room for three";
  for (size_t k = 0; k < 3; ++k) {
    // Stamps come in pairs: the first two belong to item 1 and the third opens item 2.
    EXPECT_EQ(u64_at(records, 16 + 16 * k), k < 2 ? 1u : 2u) << "item of stamp " << k;
    EXPECT_EQ(records[16 + 16 * k + 8], 0u) << "kind of stamp " << k;
  }
  // The time is the 6 bytes from offset 10 of a record; these are the first and second records.
  EXPECT_LT(u64_at(records, 16 + 10, 6), u64_at(records, 32 + 10, 6));
  EXPECT_EQ(u64_at(records, 64), 0u) << "nothing past the room given";

  ASSERT_EQ(run0({PertInst::with_len_13(0x800, 64)}), PertStatus::Success);
  EXPECT_EQ(u64_at(read(0x800, 8), 0), 0u) << "init without profiling, and the flush emptied the buffer";
}

TEST_F(ProgramRuntime, AProfiledLaunchWhoseQueueLiesOutsideDramFails) {
  KernelBuilder kernel;
  kernel.add(KernelOp::Sleep, {1});
  // Two words take a whole block: 0x80 bytes before the end of DRAM do not hold it.
  const uint64_t end = kDefaultDramSize - kWindowBase;
  // Two words are 16 bytes and would fit in the last 0x80, but the check is on the whole 256-byte
  // block. Starting 0x100 before the end fits exactly.
  EXPECT_EQ(run0({load(kernel), launch(0, {}, 1, end - 0x80, 2)}), PertStatus::InvalidDramAddr);
  EXPECT_EQ(run0({load(kernel), launch(0, {}, 1, end - 0x100, 2)}), PertStatus::Success);
}

TEST_F(ProgramRuntime, MalformedMessagesAndFaultSwitches) {
  EXPECT_EQ(run_message(tree_.machine(), tree_.device("npu0pe0"), std::vector<uint8_t>{0, 0, 0, 9, 0, 0, 0, 1}),
            PertStatus::ParseFailed);
  TreeSettings settings = short_awaits();
  // Message number 3 is to end with status 33, which is DeviceBusy. The numbers here start at 1
  // and include the message that failed to parse, so the first run0() is message 2 and the second
  // is message 3.
  settings.faults.ipc_status = {{3, 33}};
  tree_.rewrite_marker(settings);
  // Message 1 was the malformed one.
  EXPECT_EQ(run0({}), PertStatus::Success);
  EXPECT_EQ(run0({}), PertStatus::DeviceBusy);
  // Message 4 succeeds: the fault belongs to one message number and does not stick to the device.
  EXPECT_EQ(run0({}), PertStatus::Success);
}

}  // namespace
}  // namespace npu_emulator::test
