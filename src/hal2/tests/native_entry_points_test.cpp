// The native device library's entry points beyond the nine the device layer calls itself,
// called through the device layer's loaded library on devices of the emulated platform.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "card_messages.h"
#include "hal2/driver/library_driver.h"
#include "hal2/driver/native_entry_points.h"
#include "hal2/testing/emulated_platform.h"

namespace hal2::test {
namespace {

// Opens devices on demand and keeps each one under its name, so that all calls of a test on one
// name reach the same handle. Operands, parameters or an idle state set by one call are therefore
// still there for the next.
class NativeEntryPoints : public ::testing::Test {
 protected:
  // tree_ is a member and so already exists when this body runs. No driver does yet, so the
  // variable is set before the first one is created.
  NativeEntryPoints() { ::setenv("VELMORA_DEVICE_ROOT", tree_.root().c_str(), 1); }
  ~NativeEntryPoints() override {
    // close consumes the driver, hence the move. It runs in the destructor's body, while tree_ is
    // still alive.
    for (auto& [name, driver] : drivers_) std::move(driver).close();
  }

  // The library's handle of a device, created once.
  void* handle(const std::string& name) {
    auto found = drivers_.find(name);
    if (found == drivers_.end()) {
      base::Result<LibraryDriver, HalError> created = LibraryDriver::create(name);
      if (!created) throw std::runtime_error(card::status(created));
      found = drivers_.emplace(name, std::move(*created)).first;
    }
    return found->second.native_handle();
  }

  // Returns "<ok>" or the text of the failure. Entry points that take no handle, such as Version,
  // still need a loaded library, so npu0pe0 is opened if nothing is open yet. The library is taken
  // from the first driver by name, which need not be the device whose handle is passed.
  template <EntryPoint Point, class... Args>
  std::string call(Args&&... args) {
    if (drivers_.empty()) handle("npu0pe0");
    return card::status(drivers_.begin()->second.library().call<Point>(std::forward<Args>(args)...));
  }

  // init and `statement` on npu0pe0, run to their end.
  std::string run(const card::Bytes& statement) {
    // The statement runs behind an init in one sequence, so a test passes only the part it is
    // about.
    const card::Bytes bytes = card::message(card::seq({card::init(card::device("npu0pe0")), statement}));
    return call<EntryPoint::NpuWriteToIpc>(handle("npu0pe0"), bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  // Declared before drivers_, so it is also destroyed after them.
  hal2::testing::EmulatedTree tree_{1};
  std::map<std::string, LibraryDriver> drivers_;
};

TEST_F(NativeEntryPoints, TheLibraryAndTheDeviceDescribeThemselves) {
  uint32_t hal_type = 0;
  EXPECT_EQ(call<EntryPoint::GetHalType>(&hal_type), "<ok>");
  EXPECT_EQ(hal_type, 2u) << "an emulated card";
  char buffer[32] = {};
  EXPECT_EQ(call<EntryPoint::Version>(buffer, 32u), "<ok>");
  EXPECT_STREQ(buffer, "1.0.0");
  EXPECT_EQ(call<EntryPoint::GitShortHash>(buffer, 32u), "<ok>");
  EXPECT_STREQ(buffer, "0000000");
  EXPECT_EQ(call<EntryPoint::BuildTimestamp>(buffer, 32u), "<ok>");
  EXPECT_STREQ(buffer, "1970-01-01T00:00:00Z");
  // The timestamp has 20 characters and needs 21 bytes with its terminator, so a size of 20 is
  // refused and nothing is cut short.
  EXPECT_EQ(call<EntryPoint::BuildTimestamp>(buffer, 20u), "Invalid memory size") << "no room for the NUL";

  NativeNpuConfig config;
  EXPECT_EQ(call<EntryPoint::NpuGetConfig>(handle("npu0pe2-3"), &config), "<ok>");
  // PEs 2 and 3 start behind the windows of PEs 0 and 1, hence two windows past the first, and
  // span two windows themselves. The SRAM adds up in the same way, 0x80000 for each PE.
  EXPECT_EQ(config.dram_base, card::kFirstWindow + 2 * card::kPeWindow);
  EXPECT_EQ(config.dram_size, 2 * card::kPeWindow);
  EXPECT_EQ(config.sram_size, 2 * 0x80000u);
  EXPECT_EQ(config.instruction_memory_size, uint64_t{1} << 30);
  EXPECT_EQ((std::array{config.chip, config.first_pe, config.last_pe}), (std::array<uint8_t, 3>{0, 2, 3}));
  // 999 is no handle the library gave out, and it answers with a status.
  EXPECT_EQ(call<EntryPoint::NpuGetConfig>(reinterpret_cast<void*>(999), &config), "No device");
}

TEST_F(NativeEntryPoints, ABinaryAndTheSentOperandsMakeALaunch) {
  // Fills the address of operand 0 with as many words of operand 2 as operand 1 says, then
  // copies them to operand 3.
  const card::Bytes binary = card::kernel({{card::kFillU32, {card::table_entry(0), 4, 0x01020304}},
                                           {card::kCopy, {card::table_entry(3), card::table_entry(0), 16}}});
  void* npu = handle("npu0pe0");
  // The binary is loaded at 0x4000, the address the launch below names.
  EXPECT_EQ(call<EntryPoint::NpuProgramBinary>(npu, 0x4000u, binary.data(), static_cast<uint32_t>(binary.size())),
            "<ok>");
  // Operand 0 is the address the fill writes to, and operand 3 the target of the copy. The fill
  // writes 4 words of 4 bytes, which are the 16 bytes copied.
  EXPECT_EQ(call<EntryPoint::NpuSendOperandScalar>(npu, 0u, uint64_t{0x1000}), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuSendOperandMemory>(npu, 3u, uint64_t{0x2000}, uint64_t{16}), "<ok>");
  EXPECT_EQ(run(card::launch(0x4000)), "<ok>");
  // 0x01020304 lies in memory with its lowest byte first, so each word reads 4, 3, 2, 1.
  const card::Bytes words{4, 3, 2, 1, 4, 3, 2, 1, 4, 3, 2, 1, 4, 3, 2, 1};
  // Operand addresses count from the device's window: 0x2000 is found at kFirstWindow + 0x2000 on
  // the card.
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x2000, 16), words);

  // A triple takes three operands in a row. From 61 it fills 61, 62 and 63, the last index there
  // is; from 62 it would need 64, which the scalar call below is refused too.
  EXPECT_EQ(call<EntryPoint::NpuSendOperandTriple>(npu, 61u, uint64_t{1}, uint64_t{2}, uint64_t{3}), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuSendOperandTriple>(npu, 62u, uint64_t{1}, uint64_t{2}, uint64_t{3}),
            "Invalid operand index");
  EXPECT_EQ(call<EntryPoint::NpuSendOperandScalar>(npu, 64u, uint64_t{1}), "Invalid operand index");
  // The instruction memory is 1 << 30 bytes, so 0x3fffffff is its last byte and a second byte no
  // longer fits.
  EXPECT_EQ(call<EntryPoint::NpuProgramBinary>(npu, 0x3fffffffu, binary.data(), 2u), "Invalid memory size");
}

TEST_F(NativeEntryPoints, SramAndVectoredDramTransfers) {
  void* npu = handle("npu0pe0");
  const char written[] = "sram bytes";
  char read[sizeof written] = {};
  // The text takes 11 bytes with its terminator and ends at 0x7fffb, inside the PE's 0x80000
  // bytes. The refused read below starts at 0x7fffa and would end at 0x80002.
  EXPECT_EQ(call<EntryPoint::NpuWriteToSram>(npu, 0x7fff0u, written, static_cast<uint32_t>(sizeof written)), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuReadFromSram>(npu, 0x7fff0u, static_cast<uint32_t>(sizeof read), read), "<ok>");
  EXPECT_STREQ(read, written);
  EXPECT_EQ(call<EntryPoint::NpuReadFromSram>(npu, 0x7fffau, 8u, read), "Invalid SRAM address");

  card::Bytes first{1, 2, 3};
  card::Bytes second{4, 5, 6, 7, 8};
  // The entries hold raw addresses into the two vectors, so neither vector may reallocate while
  // pieces is in use. The same list serves as source of the write and as target of the reads.
  const ScatterEntry pieces[] = {{reinterpret_cast<uint64_t>(first.data()), 3, 0},
                                 {reinterpret_cast<uint64_t>(second.data()), 5, 0}};
  EXPECT_EQ(call<EntryPoint::NpuWriteToDramVector>(npu, card::kFirstWindow + 0x100, pieces, uint64_t{2}), "<ok>");
  EXPECT_EQ(tree_.read_dram(0, card::kFirstWindow + 0x100, 8), (card::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // The bytes are reversed on the card, so the read passes only if it really overwrites both
  // vectors: 3 bytes go to the first and the other 5 to the second.
  tree_.write_dram(0, card::kFirstWindow + 0x100, {8, 7, 6, 5, 4, 3, 2, 1});
  EXPECT_EQ(call<EntryPoint::NpuReadFromDramVector>(npu, card::kFirstWindow + 0x100, pieces, uint64_t{2}), "<ok>");
  EXPECT_EQ(first, (card::Bytes{8, 7, 6}));
  EXPECT_EQ(second, (card::Bytes{5, 4, 3, 2, 1}));
  // The start is 0xFFFFFFFFFFFFFFFB, and adding the 8 bytes of both pieces wraps around to 3. The
  // range has to be refused although its computed end looks small.
  EXPECT_EQ(call<EntryPoint::NpuReadFromDramVector>(npu, ~uint64_t{0} - 4, pieces, uint64_t{2}),
            "Invalid DRAM address");
}

TEST_F(NativeEntryPoints, DramBlocksStayInTheDevicesWindowAndHostBuffersAreTheLibrarys) {
  void* pair = handle("npu0pe0-1");
  void* beside = handle("npu0pe2");
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  EXPECT_EQ(call<EntryPoint::NpuDramAlloc>(pair, uint64_t{100}, &a), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuDramAlloc>(pair, uint64_t{100}, &b), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuDramAlloc>(beside, uint64_t{100}, &c), "<ok>");
  EXPECT_EQ(a, card::kFirstWindow);
  EXPECT_EQ(b, card::kFirstWindow + 256) << "aligned and rounded up to 256 bytes";
  EXPECT_EQ(c, card::kFirstWindow + 2 * card::kPeWindow) << "npu0pe2's own window";
  EXPECT_EQ(call<EntryPoint::NpuDramFree>(pair, a), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuDramFree>(pair, a), "Invalid DRAM address");
  // The freed block took 256 bytes once rounded up, so this request fits exactly into the gap in
  // front of b.
  EXPECT_EQ(call<EntryPoint::NpuDramAlloc>(pair, uint64_t{256}, &a), "<ok>");
  EXPECT_EQ(a, card::kFirstWindow) << "the gap is taken again";
  EXPECT_EQ(call<EntryPoint::NpuDramAlloc>(pair, uint64_t{0}, &a), "Invalid DRAM size");
  // The size is valid in itself, but c already takes 256 bytes of npu0pe2's window.
  EXPECT_EQ(call<EntryPoint::NpuDramAlloc>(beside, card::kPeWindow, &a), "DRAM allocation failed")
      << "the window holds a block";

  void* buffer = nullptr;
  EXPECT_EQ(call<EntryPoint::NpuBufferAlloc>(pair, uint64_t{10}, &buffer), "<ok>");
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
  // Only ten bytes were asked for, yet a whole 4096-byte page is compared, so the check relies on
  // the block being rounded up to a page.
  EXPECT_EQ(std::memcmp(buffer, card::Bytes(4096).data(), 4096), 0) << "zeroed";
  EXPECT_EQ(call<EntryPoint::NpuBufferFree>(pair, buffer), "<ok>");
  // The pointer still holds its old value but is only handed over, never read through. The second
  // free is reported and has no other effect here.
  EXPECT_EQ(call<EntryPoint::NpuBufferFree>(pair, buffer), "Invalid configuration");
  EXPECT_EQ(call<EntryPoint::NpuBufferAlloc>(pair, uint64_t{0}, &buffer), "Buffer allocation failed");
}

TEST_F(NativeEntryPoints, ParametersAndTheProfileQueue) {
  void* npu = handle("npu0pe0");
  uint64_t value = 0;
  EXPECT_EQ(call<EntryPoint::NpuSetParam>(npu, 15u, uint64_t{77}), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuGetParam>(npu, 15u, &value), "<ok>");
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(call<EntryPoint::NpuGetParam>(npu, 16u, &value), "Invalid parameter ID");

  // Without a queue both calls fail. They work only between the alloc below and the dealloc at the
  // end, and a second alloc in between is refused.
  EXPECT_EQ(call<EntryPoint::NpuProfileQueuePop>(npu, &value), "Profile queue pop failed");
  EXPECT_EQ(call<EntryPoint::NpuGetProfileQueueBase>(npu, &value), "Get profile queue base failed");
  EXPECT_EQ(call<EntryPoint::NpuProfileQueueAlloc>(npu, 3u), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuProfileQueueAlloc>(npu, 3u), "Profiling in progress within pert");
  uint64_t base = 0;
  EXPECT_EQ(call<EntryPoint::NpuGetProfileQueueBase>(npu, &base), "<ok>");
  EXPECT_EQ(base, card::kFirstWindow) << "a block of the device's window";
  // Two launches write four words into three places: the oldest is gone.
  ASSERT_EQ(run(card::seq({card::launch(0), card::launch(0)})), "<ok>");
  // A pop that fails is the sign that the queue is empty, which ends the loop.
  std::vector<uint64_t> words;
  while (call<EntryPoint::NpuProfileQueuePop>(npu, &value) == "<ok>") words.push_back(value);
  ASSERT_EQ(words.size(), 3u);
  // The low 14 bits carry the number of the launch, and the bits from 16 up are compared as its
  // time. What remains is end 1, begin 2, end 2.
  EXPECT_EQ(words[0] & 0x3fff, 1u) << "the end of launch 1";
  EXPECT_EQ(words[1] & 0x3fff, 2u);
  EXPECT_EQ(words[2] & 0x3fff, 2u);
  EXPECT_LT(words[1] >> 16, words[2] >> 16) << "its begin before its end";
  // Words are 8 bytes wide and wrap around the three places: begin 1, end 1 and begin 2 fill
  // places 0 to 2, then end 2 replaces begin 1 in place 0. Place 2 therefore holds begin 2, which
  // is words[1], and popping it has not erased it.
  EXPECT_EQ(card::u64_at(tree_.read_dram(0, base + 8 * 2, 8), 0), words[1]) << "the queue lies in DRAM";
  EXPECT_EQ(call<EntryPoint::NpuProfileQueueDealloc>(npu), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuProfileQueueDealloc>(npu), "Profile queue deallocation failed");
}

TEST_F(NativeEntryPoints, IdleDevicesRunNothingAndInterruptsEndWaits) {
  void* npu = handle("npu0pe0");
  EXPECT_EQ(call<EntryPoint::NpuEnterIdle>(npu), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuEnterIdle>(npu), "Invalid configuration");
  // Even an empty program is turned away while the device is idle, with the same status an
  // interrupted one gets.
  EXPECT_EQ(run(card::seq({})), "NPU interrupted");
  EXPECT_EQ(call<EntryPoint::NpuExitIdle>(npu), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuExitIdle>(npu), "Invalid configuration");
  EXPECT_EQ(run(card::seq({})), "<ok>");

  // A program that waits for a value nobody posts, until an interrupt comes while it waits.
  std::atomic<bool> ended = false;
  std::string waited;
  // Both threads use drivers_ without a lock. That works because npu0pe0 was opened above, so
  // neither of them inserts into the map.
  std::thread waiting([&] {
    waited = run(card::await_value(0x4000000001));
    ended = true;
  });
  // An interrupt that comes before the program waits does not end it, so interrupts are repeated
  // every 5 ms until the thread reports its end.
  while (!ended) {
    EXPECT_EQ(call<EntryPoint::NpuInterrupt>(npu), "<ok>");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // waited is a plain string written by the other thread, so it is read only after the join.
  waiting.join();
  EXPECT_EQ(waited, "NPU interrupted");
  EXPECT_EQ(call<EntryPoint::NpuWaitForCommit>(npu), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuWaitForCommitAll>(), "<ok>");
  EXPECT_EQ(call<EntryPoint::NpuWaitForCommit>(reinterpret_cast<void*>(999)), "No device");
}

}  // namespace
}  // namespace hal2::test
