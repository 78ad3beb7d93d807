// Opening and closing devices of both kinds on the emulated platform: the memory fusion and
// address translation, the DMA-remapping group and peer copies that move real bytes, and
// the release of every handle, also after a failed open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "hal2/io/device_file_driver.h"
#include "hal2/npu/open.h"
#include "hal2/testing/emulated_platform.h"
#include "io_support.h"

namespace hal2::test {
namespace {

using hal2::testing::EmulatedTree;

// Dereferences the parse result unchecked, so the name has to be a valid device ID.
DeviceId device(std::string_view name) { return *DeviceId::parse(name); }

// Accepts a result of any value type, so opens, batches and single ops can all be compared with
// one text.
std::string error_text(const auto& result) { return result ? "<ok>" : fmt::format("{}", result.error()); }

// The count includes the descriptor that the directory iteration itself holds. Since every call
// adds the same one, two counts can be compared, but a single count is one too high.
size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Values go up by one and wrap after 255, so counting(3, 254) gives 254, 255, 0. A shifted or
// swapped byte therefore shows in a comparison.
std::vector<std::byte> counting(size_t size, uint8_t from) {
  std::vector<std::byte> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = std::byte(static_cast<uint8_t>(from + i));
  return bytes;
}

// The emulated card's DRAM is read and written as uint8_t, while IoBuffer takes std::byte.
std::vector<uint8_t> as_u8(const std::vector<std::byte>& bytes) {
  std::vector<uint8_t> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// What a test does with an opened device. A function object, so that GCC does not inline the
// use's coroutine frame and then take its recycled memory for a mismatched allocation.
using Use = std::function<Task<void>(OpenedNpu&)>;

// Opens, runs `use` on the opened device, closes; the open's or the close's failure text.
Task<std::string> open_use_close(NpuOpenRequest request, Use use) {
  base::Result<OpenedNpu, HalError> opened = co_await open_npu(std::move(request));
  // After a failed open there is no device to use or close, so `use` does not run and the text is
  // that of the open.
  if (!opened) co_return error_text(opened);
  // `use` gets only a reference and has to be finished before the close below takes the device
  // away.
  co_await use(*opened);
  base::Result<void, HalError> closed = co_await close_npu(std::move(*opened));
  co_return closed ? "closed" : error_text(closed);
}

// The emulated tree is announced in two ways: through the environment variable set here and
// through the root that every request carries.
class NpuOpen : public ::testing::Test {
 protected:
  NpuOpen() { ::setenv("VELMORA_DEVICE_ROOT", tree_.root().c_str(), 1); }

  NpuOpenRequest request(std::string name, NpuArch arch, std::vector<DeviceId> peers = {},
                         std::vector<DeviceId> fusions = {}) const {
    return NpuOpenRequest{std::move(name), std::move(peers), std::move(fusions), 0, false, arch, tree_.root()};
  }

  // Blocks until the device is closed again, so a test's lambda may capture the test's locals by
  // reference and the test may read them afterwards.
  std::string with_device(NpuOpenRequest request, Use use) {
    return ring_->run(open_use_close(std::move(request), std::move(use)));
  }

  EmulatedTree tree_;
  std::unique_ptr<Ring> ring_ = small_ring();
};

TEST_F(NpuOpen, FusedDeviceReachesTheWindowOfItsLowestPe) {
  MemoryFusionInfo seen;
  // The captures of a coroutine lambda live in the lambda object and not in the coroutine.
  // open_use_close holds that object in its parameter until the awaited task has ended.
  const auto write = [&](OpenedNpu& opened) -> Task<void> {
    MorvanthNpu& npu = std::get<MorvanthNpu>(opened);
    // Copied out, because the device is gone by the time the test compares it.
    seen = npu.base.fusion;
    OpBatch batch = DeviceFileDriver::write_at(npu.base.dram.next_write(), IoBuffer::from_bytes(counting(16, 1)),
                                               npu.base.dram.base() + 0x100);
    // EXPECT and not ASSERT: the ASSERT macros leave with a plain return, which a coroutine may
    // not contain.
    for (const OpResult& result : co_await run_batch(std::move(batch))) EXPECT_TRUE(result) << error_text(result);
  };
  EXPECT_EQ(with_device(request("npu0pe2-3", NpuArch::Morvanth, {device("npu1pe0")}, {device("npu0pe0-1")}), write),
            "closed");
  // The masks have one bit for each PE: 0b1100 for the device's own PEs 2 and 3, and 0b1111 once
  // PEs 0 and 1 are fused in. The base is that of PE 0, the lowest of the fused set, which is why
  // the bytes written at base + 0x100 turn up at 0xC000000100.
  EXPECT_EQ(seen, (MemoryFusionInfo{device("npu0pe2-3"), 0xC000000000, 0, 0b1100, 0b1111}));
  EXPECT_EQ(tree_.read_dram(0, 0xC000000100, 16), as_u8(counting(16, 1)));
}

// Base and window follow the fused set and not the device alone: npu0pe2-3 by itself covers two
// PEs but gets four windows once npu0pe0-1 is added. Without fusions both masks are equal. PE 4
// alone starts 0x5F0000000 above PE 0, four steps of 0x17C000000.
TEST_F(NpuOpen, MemoryFusionTable) {
  const struct {
    const char* name;
    std::vector<DeviceId> fusions;
    uint8_t pe_ids;
    uint8_t fused;
    uint64_t base;
    uint64_t window;
  } cases[] = {
      {"npu0pe0-1", {}, 0b11, 0b11, 0xC000000000, 2 * kPeWindowSize},
      {"npu0pe2-3", {device("npu0pe0-1")}, 0b1100, 0b1111, 0xC000000000, 4 * kPeWindowSize},
      {"npu0pe4", {}, 0b10000, 0b10000, 0xC5F0000000, kPeWindowSize},
      {"npu0pe0-3", {device("npu0pe4-7")}, 0b1111, 0xFF, 0xC000000000, 8 * kPeWindowSize},
  };
  for (const auto& c : cases) {
    const base::Result<MemoryFusionInfo, HalError> info = compute_memory_fusion(c.name, c.fusions);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->pe_ids, c.pe_ids) << c.name;
    EXPECT_EQ(info->fusion_pe_ids, c.fused) << c.name;
    EXPECT_EQ(info->base, c.base) << c.name;
    EXPECT_EQ(info->window_size(), c.window) << c.name;
  }
  // Fusion is refused across cards whatever the PEs. A name that does not parse fails with the
  // general device ID error instead.
  EXPECT_EQ(error_text(compute_memory_fusion("npu0pe0", std::vector{device("npu1pe1")})),
            "invalid memory fusion: memory fusion only available for a same NPU");
  EXPECT_EQ(error_text(compute_memory_fusion("gpu0", {})), "invalid device ID");
}

TEST_F(NpuOpen, PeerCopyMovesBytesIntoThePeersDramOnBothKinds) {
  for (const NpuArch arch : {NpuArch::Morvanth, NpuArch::Ziv}) {
    // The copy's source address counts from the device's own window, so 0x1000 is prepared here at
    // 0xC000001000.
    tree_.write_dram(0, 0xC000001000, as_u8(counting(64, 7)));
    const auto copy = [](OpenedNpu& opened) -> Task<void> {
      // The device was opened with npu1pe0-3 as its peer, and the copy names npu1pe4-7. The peer
      // is found all the same, and the bytes land 0x2000 into the window that starts at PE 0 of
      // card 1.
      base::Result<OpBatch, HalError> batch =
          std::visit([](auto& npu) { return npu.copy_to_peer(0x1000, device("npu1pe4-7"), 0x2000, 64); }, opened);
      EXPECT_TRUE(batch);
      for (const OpResult& result : co_await run_batch(std::move(*batch))) EXPECT_TRUE(result) << error_text(result);
      // Card 5 was not among the peers of the open, so the call returns an error and there is no
      // batch to run.
      base::Result<OpBatch, HalError> unknown =
          std::visit([](auto& npu) { return npu.copy_to_peer(0, device("npu5pe0"), 0, 8); }, opened);
      EXPECT_EQ(error_text(unknown), "invalid peer: peer not found");
    };
    EXPECT_EQ(with_device(request("npu0pe0-3", arch, {device("npu1pe0-3")}), copy), "closed")
        << fmt::format("{:?}", arch);
    EXPECT_EQ(tree_.read_dram(1, 0xC000002000, 64), as_u8(counting(64, 7))) << fmt::format("{:?}", arch);
    // Clears the target, so the second kind cannot pass on bytes the first one left there.
    tree_.write_dram(1, 0xC000002000, std::vector<uint8_t>(64));
  }
}

TEST_F(NpuOpen, NativeTransfersOfNoBytesStillAskTheLibrary) {
  // The library judges an empty transfer's address like any other: in the DRAM it passes,
  // past its end it is refused.
  const auto transfers = [](OpenedNpu& opened) -> Task<void> {
    const LibraryDram& dram = std::get<ZivNpu>(opened).base.dram;
    // The expected result depends on the address alone. Direction and shape of the buffer make no
    // difference, which gives eight transfers in total.
    const struct {
      uint64_t address;
      const char* result;
    } places[] = {{dram.base, "<ok>"}, {UINT64_MAX, "Invalid DRAM address"}};
    for (const auto& place : places) {
      for (const bool write : {true, false}) {
        for (const bool segment : {true, false}) {
          // There are two ways to hold no bytes: one segment of length zero, or no segment at all.
          IoBuffer buffer = segment ? IoBuffer::zeroed(0) : IoBuffer({}, {}, nullptr);
          OpBatch batch = write ? dram.driver.write_dram(std::move(buffer), place.address)
                                : dram.driver.read_dram(std::move(buffer), place.address);
          const std::vector<OpResult> results = co_await run_batch(std::move(batch));
          // An empty transfer still yields exactly one result. If it were dropped as having
          // nothing to do, the bad address would go unnoticed.
          EXPECT_EQ(results.size(), 1u);
          EXPECT_EQ(error_text(results.front()), place.result)
              << (write ? "write" : "read") << (segment ? " of an empty segment" : " of no segment") << " at "
              << place.address;
        }
      }
    }
  };
  EXPECT_EQ(with_device(request("npu0pe0", NpuArch::Ziv), transfers), "closed");
}

TEST_F(NpuOpen, RemoteWindowReadsRotateAndAnUnknownPeerTakesNoTurn) {
  const auto copies = [](OpenedNpu& opened) -> Task<void> {
    MorvanthNpu& npu = std::get<MorvanthNpu>(opened);
    std::vector<int> fds;
    // Five copies over four read channels: the fifth comes back to the first.
    for (int i = 0; i < 5; ++i) {
      // This failing call sits between the second and third copy. If it used up a turn, the third
      // copy would go out on reads[3] and the list below would not match.
      if (i == 2) {
        EXPECT_FALSE(npu.copy_to_peer(0, device("npu3pe0"), 0, 8));
      }
      base::Result<OpBatch, HalError> batch = npu.copy_to_peer(0x100, device("npu1pe0"), 0x200, 0x40);
      // The batch is only looked into and never submitted, so no bytes move. The reference is
      // valid until the batch goes at the end of the round.
      const TransferOp& op = *std::get<std::unique_ptr<TransferOp>>(batch->ops().front());
      fds.push_back(op.entry().fd);
      // The op reads from the device's own DRAM at offset 0x100, and its memory target is the
      // peer's address plus 0x200. Peer addresses are looked up by card number, here 1.
      EXPECT_EQ(op.entry().off, npu.peer_dram.base() + 0x100);
      EXPECT_EQ(op.entry().len, 0x40u);
      EXPECT_EQ(op.entry().addr, npu.peer_group.peer_dram_addrs.at(1) + 0x200);
    }
    const auto& reads = npu.peer_dram.read_channels();
    EXPECT_EQ(fds, (std::vector<int>{reads[0].fd(), reads[1].fd(), reads[2].fd(), reads[3].fd(), reads[0].fd()}));
    EXPECT_TRUE(reads[0].path().ends_with("/npu0ch0r"));
    // Nothing is awaited in this lambda, so this statement is what makes it a coroutine.
    co_return;
  };
  EXPECT_EQ(with_device(request("npu0pe0", NpuArch::Morvanth, {device("npu1pe0")}), copies), "closed");
}

TEST_F(NpuOpen, FailedOpensNameTheirCauseAndLeaveNothingOpen) {
  const auto nothing = [](OpenedNpu&) -> Task<void> { co_return; };
  EXPECT_EQ(with_device(request("npu0pe0", NpuArch::Morvanth), nothing), "closed");  // the emulator is attached now
  // Counted after one full open and close, so that descriptors which stay open from the first use
  // on do not look like leaks of the failing opens.
  const size_t before = open_descriptors();
  // Two peers on one card count as duplicates even when their PEs differ. The foreign fusion is
  // refused for both kinds with the same text, and card 7 does not exist in the tree.
  const struct {
    NpuOpenRequest request;
    std::string text;
  } cases[] = {
      {request("npu0pe0", NpuArch::Morvanth, {device("npu1pe0"), device("npu1pe1")}), "invalid peer: duplicated peer"},
      {request("npu0pe0", NpuArch::Morvanth, {device("npu1pe0")}, {device("npu1pe1")}),
       "invalid memory fusion: memory fusion only available for a same NPU"},
      {request("npu0pe0", NpuArch::Ziv, {device("npu1pe0")}, {device("npu1pe1")}),
       "invalid memory fusion: memory fusion only available for a same NPU"},
      {request("npu7pe0", NpuArch::Ziv), "No device"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_device(c.request, nothing), c.text);
  // One count after all four cases is enough, since a descriptor left behind by any of them would
  // raise it.
  EXPECT_EQ(open_descriptors(), before);

  NpuOpenRequest elsewhere = request("npu0pe0", NpuArch::Morvanth);
  // Replaces the root set by the fixture with a directory that does not exist. The error names the
  // full path of the file that could not be opened.
  elsewhere.device_root = tree_.root() / "none";
  EXPECT_EQ(with_device(elsewhere, nothing),
            fmt::format("Failed to open \"{}\": No such file or directory (os error 2)",
                        (tree_.root() / "none/mrvt/npu0dmar").string()));
}

TEST_F(NpuOpen, OpenAndCloseLeaveNoDescriptorBehind) {
  const auto nothing = [](OpenedNpu&) -> Task<void> { co_return; };
  for (const NpuArch arch : {NpuArch::Morvanth, NpuArch::Ziv}) {
    // This first round lets each kind open whatever it keeps for good. Only the second round is
    // measured, and it must give back all it takes.
    EXPECT_EQ(with_device(request("npu0pe0-1", arch, {device("npu1pe0")}), nothing), "closed");
    const size_t before = open_descriptors();
    EXPECT_EQ(with_device(request("npu0pe0-1", arch, {device("npu1pe0")}), nothing), "closed");
    EXPECT_EQ(open_descriptors(), before) << fmt::format("{:?}", arch);
  }
}

// Children of the tests below: run in a process whose library path names another stand-in,
// or none.
TEST_F(NpuOpen, DISABLED_ChildWithoutIpcWrite) {
  const base::Result<LibraryDriver, HalError> driver = LibraryDriver::create("npu0pe0");
  ASSERT_TRUE(driver) << error_text(driver);
  // A library that lacks an entry point still loads and creates a driver. The gap can be asked for
  // with has, and otherwise shows only when the function is called.
  EXPECT_FALSE(driver->library().has(EntryPoint::NpuWriteToIpc));
  EXPECT_TRUE(driver->library().has(EntryPoint::NpuWriteToDram));
  // The missing function does not stop the batch from being built. It comes back as the result of
  // its one op.
  std::vector<OpResult> results = ring_->run(run_batch(driver->write_ipc(IoBuffer::zeroed(7))));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(error_text(results[0]), "Expected function, got error.");
  // close works on an rvalue and the driver is const here, so a copy is made and closed.
  LibraryDriver(*driver).close();
}

TEST_F(NpuOpen, DISABLED_ChildWithoutLibrary) {
  const base::Result<LibraryDriver, HalError> driver = LibraryDriver::create("npu0pe0");
  // The loader's own description is passed on unchanged as the whole message.
  EXPECT_EQ(error_text(driver), "libmorvanth.so: cannot open shared object file: No such file or directory");
}

TEST_F(NpuOpen, MissingEntryPointsAndLibrariesAreErrors) {
  for (const auto& [test, dir] :
       {std::pair<std::string, std::string>{"NpuOpen.DISABLED_ChildWithoutIpcWrite", hal2::testing::kLibWithoutIpcWriteDir},
        std::pair<std::string, std::string>{"NpuOpen.DISABLED_ChildWithoutLibrary", ""}}) {
    // Each case needs a process of its own, because the library path is set for the child as a
    // whole.
    const hal2::testing::ProcessResult child = hal2::testing::run_test_in_child(test, dir);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    // A gtest program whose filter matches nothing also exits with 0, so the output has to show
    // that one test was run.
    EXPECT_NE(child.output.find("1 test"), std::string::npos) << child.output;
  }
}

}  // namespace
}  // namespace hal2::test
