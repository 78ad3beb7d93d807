// The statements of the runtime on the card that move bytes between its memories (DRAM,
// instruction memory, SRAM, another device's DRAM, the local DMA) and those of its debugger,
// sent through the device layer to a device of the emulated platform's native library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "card_messages.h"
#include "hal2/driver/library_driver.h"
#include "hal2/driver/native_entry_points.h"
#include "hal2/testing/emulated_platform.h"

namespace hal2::test {
namespace {

class CardStatements : public ::testing::Test {
 protected:
  CardStatements() {
    ::setenv("VELMORA_DEVICE_ROOT", tree_.root().c_str(), 1);
    // The variable is set before this call so that the library finds the fixture's own tree. A
    // failure is thrown, since the ASSERT macros cannot be used in a constructor; the destructor
    // then does not run, and close is not called on an empty driver_.
    base::Result<LibraryDriver, HalError> driver = LibraryDriver::create("npu0pe0");
    if (!driver) throw std::runtime_error(card::status(driver));
    driver_.emplace(std::move(*driver));
  }
  // Closes the device while tree_ still exists: the destructor body runs before the members are
  // destroyed.
  ~CardStatements() override { std::move(*driver_).close(); }

  // The message of init and `statements`, run to its end: the card's status as text.
  std::string run(std::initializer_list<card::Bytes> statements) {
    // Statements nest to the left: run({a, b}) becomes seq(seq(seq(init), a), b), so init comes
    // first and the others follow in order. npu1pe0 is named as a peer in each message, which the
    // copies to the second chip depend on.
    card::Bytes root = card::seq({card::init(card::device("npu0pe0"), {card::device("npu1pe0")})});
    for (const card::Bytes& statement : statements) root = card::seq({root, statement});
    const card::Bytes bytes = card::message(root);
    return card::status(driver_->library().call<EntryPoint::NpuWriteToIpc>(driver_->native_handle(), bytes.data(),
                                                                           static_cast<uint32_t>(bytes.size())));
  }

  // Two chips, so npu1 exists as a peer and npu2 does not. The short timeout keeps the wait that
  // is expected to fail from holding up the tests.
  hal2::testing::EmulatedTree tree_{2, {"--await-timeout-ms", "300"}};
  std::optional<LibraryDriver> driver_;
};

TEST_F(CardStatements, TransfersMoveBytesBetweenTheCardsMemories) {
  // counting(32, 1) starts at 1, so a destination still full of zeros cannot pass for a copy. The
  // card's DRAM address 0x1000 lies kFirstWindow further on in the chip's DRAM.
  tree_.write_dram(0, card::kFirstWindow + 0x1000, card::counting(32, 1));
  EXPECT_EQ(run({card::transfer(0x07, 0x1000, 0x40, 32),    // load_data: DRAM -> SRAM 0x40
                 card::transfer(0x08, 0x2000, 0x40, 32),    // store_data: SRAM 0x40 -> DRAM
                 card::transfer(0x00, 0x1000, 0x3000, 32),  // load_inst: DRAM -> instruction memory
                 card::transfer(0x01, 0x4000, 0x3000, 32),  // store_inst: and back into DRAM
                 card::copy_to(0x1000, card::device("npu0pe1"), 0x500, 32),
                 card::copy_to(0x1000, card::device("npu1pe0"), 0x600, 32)}),
            "<ok>");
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x2000, 32), card::counting(32, 1));
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x4000, 32), card::counting(32, 1));
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + card::kPeWindow + 0x500, 32), card::counting(32, 1))
      << "npu0pe1's own window";
  EXPECT_EQ(tree_.read_dram(1, card::kFirstWindow + 0x600, 32), card::counting(32, 1)) << "a peer given to init";

  // The end of a range counts, not just its start: 0x7fff0 + 32 is 0x80010, 16 bytes past the
  // 0x80000 of SRAM, and 0x3fffffff + 2 is one byte past 1 GiB. Only npu1pe0 was given to init,
  // yet npu1pe1 is accepted too.
  const struct {
    card::Bytes statement;
    const char* status;
  } refused[] = {
      {card::transfer(0x07, 0x1000, 0x7fff0, 32), "Invalid SRAM address"},  // SRAM is 512 KiB a PE
      {card::transfer(0x08, 0xffffffffffff, 0, 32), "Invalid DRAM address"},
      {card::transfer(0x01, 0x4000, 0x3fffffff, 2), "Invalid memory size"},     // instruction memory is 1 GiB
      {card::copy_to(0x1000, card::device("npu2pe0"), 0, 8), "Invalid PE ID"},  // no such chip
      {card::copy_to(0x1000, card::device("npu1pe1"), 0, 8), "<ok>"},           // any device of a peer chip
  };
  for (const auto& c : refused) EXPECT_EQ(run({c.statement}), c.status);
  // Built by hand because run names npu1pe0 as a peer; with that peer left out of init the same
  // device is refused.
  const card::Bytes without_peers = card::message(
      card::seq({card::init(card::device("npu0pe0")), card::copy_to(0x1000, card::device("npu1pe0"), 0, 8)}));
  EXPECT_EQ(card::status(driver_->library().call<EntryPoint::NpuWriteToIpc>(
                driver_->native_handle(), without_peers.data(), static_cast<uint32_t>(without_peers.size()))),
            "Invalid PE ID")
      << "a chip that is no peer";
}

TEST_F(CardStatements, CopyLocalWalksBothSequencersChunkByChunk) {
  // Rows of 8 bytes at a pitch of 32: the first 4 bytes of each of 3 rows, twice over.
  tree_.write_dram(0, card::kFirstWindow + 0x1000, card::counting(96, 0));
  // The first dimension moves fastest: 3 steps of 32 inside 2 steps of 4 give the offsets 0, 32,
  // 64, 4, 36, 68.
  const card::Sequencer rows{{3, 2}, {32, 4}};
  // Six positions 4 bytes apart, as many as rows has; with chunks of 4 bytes they fill 24 bytes
  // without gaps.
  const card::Sequencer packed{{6}, {4}};
  EXPECT_EQ(run({card::copy_local(1, {{0x1000, 8}, {0x100, 4}, {0x1000, 8}}, rows, packed, 4),   // DRAM -> SRAM 0x100
                 card::copy_local(2, {{0x100, 4}, {0x2000, 8}, {24, 8}}, packed, packed, 4),     // SRAM -> DRAM
                 card::copy_local(0, {{0x2000, 8}, {0x3000, 8}}, {{1}, {0}}, {{1}, {0}}, 24)}),  // DRAM -> DRAM
            "<ok>");
  const card::Bytes expected{0, 1, 2, 3, 32, 33, 34, 35, 64, 65, 66, 67, 4, 5, 6, 7, 36, 37, 38, 39, 68, 69, 70, 71};
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x3000, 24), expected);

  // rows has 6 positions against 5. The packed walk ends at 20 + 4 = 24, past an extent of 20.
  // From SRAM 0x7fffc the first chunk still fits below 0x80000 and the second does not. A count of
  // 0 moves nothing and is no error.
  const struct {
    card::Bytes statement;
    const char* status;
  } refused[] = {
      {card::copy_local(0, {{0x2000, 8}, {0x3000, 8}}, rows, {{5}, {4}}, 4), "Invalid value count"},
      {card::copy_local(2, {{0x100, 4}, {0x2000, 8}, {20, 8}}, packed, packed, 4), "Invalid memory size"},  // extent
      {card::copy_local(1, {{0x1000, 8}, {0x7fffc, 4}, {64, 8}}, packed, packed, 4), "Invalid SRAM address"},
      {card::copy_local(0, {{0x2000, 8}, {0x3000, 8}}, {{0}, {0}}, {{0}, {0}}, 4), "<ok>"},  // no position
  };
  for (const auto& c : refused) EXPECT_EQ(run({c.statement}), c.status);
}

TEST_F(CardStatements, TheDebuggerStopsStepsAndResumesALaunch) {
  // Three fills of one word each; a software breakpoint at the second.
  const card::Bytes binary = card::kernel(
      {{card::kFillU32, {0x5000, 1, 11}}, {card::kFillU32, {0x5004, 1, 22}}, {card::kFillU32, {0x5008, 1, 33}}});
  const uint64_t second = card::op_offset(0x1000, 1, 3);
  const uint64_t third = card::op_offset(0x1000, 2, 3);
  tree_.write_dram(0, card::kFirstWindow + 0x800, binary);
  tree_.write_dram(0, card::kFirstWindow + 0x5000, card::Bytes(12));
  // The breakpoint is set before the launch, which could otherwise finish before anything stopped
  // it.
  ASSERT_EQ(run({card::transfer(0x00, 0x800, 0x1000, static_cast<uint32_t>(binary.size())),
                 card::inst(card::kAddSwBreakpoint, {{second, 8}})}),
            "<ok>");
  std::string launched;
  // The launch returns its status only at its end, so it needs a thread of its own while this one
  // sends the debugger's statements. Up to the join the checks are EXPECTs: an ASSERT that
  // returned with the thread still joinable would terminate the process.
  std::thread launch([&] { launched = run({card::launch(0x1000)}); });

  EXPECT_EQ(run({card::inst(card::kDebugWaitForStop), card::inst(card::kDebugDumpRegisters, {{0x6000, 8}})}), "<ok>");
  // The dump is read as 64-bit words: the stop flag at byte 0, the pc at 8, the breakpoint count
  // at 24.
  const card::Bytes registers = tree_.read_dram(0, card::kFirstWindow + 0x6000, 32);
  EXPECT_EQ(card::u64_at(registers, 0), 1u) << "stopped";
  EXPECT_EQ(card::u64_at(registers, 8), second) << "at the breakpoint";
  EXPECT_EQ(card::u64_at(registers, 24), 1u) << "one breakpoint set";
  // The pc names the fill that has yet to run: the 11 is written, the 22 is not.
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x5000, 12), (card::Bytes{11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  uint64_t pc = 0;
  EXPECT_EQ(card::status(driver_->library().call<EntryPoint::NpuReadPc>(driver_->native_handle(), &pc)), "<ok>");
  EXPECT_EQ(pc, second);

  // One step runs the second fill and stops before the third.
  EXPECT_EQ(run({card::inst(card::kDebugStep), card::inst(card::kDebugWaitForStop),
                 card::inst(card::kDebugDumpRegisters, {{0x6000, 8}})}),
            "<ok>");
  EXPECT_EQ(card::u64_at(tree_.read_dram(0, card::kFirstWindow + 0x6000, 32), 8), third);
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x5004, 4), (card::Bytes{22, 0, 0, 0}));
  // Lets the third fill run and the launch return, without which the join would wait.
  EXPECT_EQ(run({card::inst(card::kDebugResume)}), "<ok>");
  launch.join();
  EXPECT_EQ(launched, "<ok>");
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x5008, 4), (card::Bytes{33, 0, 0, 0}));

  // The rows run in order, and the breakpoint at second is still set from above: removing it as
  // hardware has to come before the row that removes it as software. Of the five hardware
  // breakpoints, the fifth finds no register free.
  const struct {
    card::Bytes statement;
    const char* status;
  } refused[] = {
      {card::inst(card::kDebugStep), "Invalid configuration"},  // nothing stopped
      {card::inst(card::kDebugResume), "Invalid configuration"},
      {card::inst(card::kDebugWaitForStop), "NPU wait timeout"},
      {card::inst(card::kRemoveHwBreakpoint, {{second, 8}}), "Invalid operand index"},  // set as software
      {card::inst(card::kRemoveSwBreakpoint, {{second, 8}}), "<ok>"},
      {card::seq({card::inst(card::kAddHwBreakpoint, {{1, 8}}), card::inst(card::kAddHwBreakpoint, {{2, 8}}),
                  card::inst(card::kAddHwBreakpoint, {{3, 8}}), card::inst(card::kAddHwBreakpoint, {{4, 8}}),
                  card::inst(card::kAddHwBreakpoint, {{5, 8}})}),
       "Invalid value count"},  // four registers
  };
  for (const auto& c : refused) EXPECT_EQ(run({c.statement}), c.status);
}

TEST_F(CardStatements, AnEntryBreakpointStopsALaunchBeforeItRunsAndAnInterruptEndsIt) {
  tree_.write_dram(0, card::kFirstWindow + 0x800, card::kernel({{card::kFillU32, {0x5000, 1, 11}}}));
  tree_.write_dram(0, card::kFirstWindow + 0x5000, card::Bytes(4));
  ASSERT_EQ(run({card::transfer(0x00, 0x800, 0x2000, 256), card::inst(card::kAddEntryBreakpoint, {{0x2000, 8}})}),
            "<ok>");
  std::string launched;
  std::thread launch([&] { launched = run({card::launch(0x2000)}); });
  EXPECT_EQ(run({card::inst(card::kDebugWaitForStop), card::inst(card::kDebugDumpRegisters, {{0x6000, 8}})}), "<ok>");
  EXPECT_EQ(card::u64_at(tree_.read_dram(0, card::kFirstWindow + 0x6000, 32), 8), 0x2000u);

  // What the stopped core holds in SRAM is dumped into DRAM.
  ASSERT_EQ(
      card::status(driver_->library().call<EntryPoint::NpuWriteToSram>(driver_->native_handle(), 0x80, "halt", 4)),
      "<ok>");
  EXPECT_EQ(run({card::inst(card::kDebugDumpMemory, {{0x80, 8}, {4, 8}, {0x7000, 8}})}), "<ok>");
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x7000, 4), (card::Bytes{'h', 'a', 'l', 't'}));

  // Ends the stopped launch in place of a resume; the launch's own call reports it, while the
  // interrupt itself returns ok.
  EXPECT_EQ(card::status(driver_->library().call<EntryPoint::NpuInterrupt>(driver_->native_handle())), "<ok>");
  launch.join();
  EXPECT_EQ(launched, "NPU interrupted");
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x5000, 4), card::Bytes(4)) << "nothing ran";
}

}  // namespace
}  // namespace hal2::test
