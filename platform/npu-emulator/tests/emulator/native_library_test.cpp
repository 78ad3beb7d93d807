/*
 * Drives the native library's C-style calls against an emulated tree and checks each effect from a
 * second side: DRAM through the tree's channel files, PE claims through a separate descriptor, the
 * DRAM base through the tree's own device object. Handles come from create_npu(), by name under
 * the device root or by full path, and stay valid until destroy_npu(). Addresses given to the
 * library are chip addresses, while those inside a program are relative to the device's window.
 * Faults are switched on by rewriting the tree's marker while handles are open.
 */
#include "npu-emulator/native_library.h"

#include "npu-emulator/pe_claims.h"
#include "npu-emulator/test_kernels.h"
#include "support.h"

namespace npu_emulator::test {
namespace {

namespace native = npu_emulator::native;

// The device root setting for the scope of a test.
class DeviceRoot {
 public:
  // Sets the variable for the whole process, replacing a value already there. The destructor
  // removes it and does not bring an earlier value back, so two of these must not overlap.
  explicit DeviceRoot(const fs::path& root) { ::setenv("VELMORA_DEVICE_ROOT", root.c_str(), 1); }
  ~DeviceRoot() { ::unsetenv("VELMORA_DEVICE_ROOT"); }
};

void* create(const std::string& path) {
  void* handle = nullptr;
  // A failed create is recorded but does not end the test, and the caller then gets whatever the
  // handle holds, which starts as null.
  EXPECT_EQ(native::create_npu(path.c_str(), &handle), PertStatus::Success) << path;
  return handle;
}

TEST(NativeLibrary, CreatesDevicesByNameUnderTheDeviceRootOrByPath) {
  EmulatedTree tree;
  const DeviceRoot root(tree.root());
  EXPECT_EQ(native::device_root(), tree.root());
  void* by_name = create("npu1pe0-1");
  void* by_path = create((tree.mrvt() / "npu1pe0-1").string());
  EXPECT_NE(by_name, by_path) << "every create gives a device of its own";

  void* handle = nullptr;
  // These have a chip the tree lacks, a PE pair that is no device, trailing text after a valid
  // name, or no PE part.
  for (const char* missing : {"npu2pe0", "npu1pe1-2", "npu1pe0xyz", "npu1", ""}) {
    EXPECT_EQ(native::create_npu(missing, &handle), PertStatus::NoDevice) << missing;
  }
  EXPECT_EQ(native::create_npu("/nowhere/mrvt/npu0pe0", &handle), PertStatus::NoDevice);
  // A null path is a bad argument, unlike a path that leads to no device.
  EXPECT_EQ(native::create_npu(nullptr, &handle), PertStatus::InvalidConfig);

  TreeSettings settings = TreeSettings::with_chips(2);
  // The fault status decides what create_npu() returns: 23 comes back as NoDevice and 33 as
  // DeviceBusy. Handles made before the marker changed can still be destroyed normally.
  settings.faults.create_status = 23;
  tree.rewrite_marker(settings);
  EXPECT_EQ(native::create_npu("npu0pe0", &handle), PertStatus::NoDevice);
  settings.faults.create_status = 33;
  tree.rewrite_marker(settings);
  EXPECT_EQ(native::create_npu("npu0pe0", &handle), PertStatus::DeviceBusy);

  EXPECT_EQ(native::destroy_npu(by_name), PertStatus::Success);
  // A handle is recognised by its value and not followed as a pointer: a destroyed one and the
  // made-up 0xdead both give NoDevice. Destroying by_name leaves by_path alive, although both name
  // the same PEs.
  EXPECT_EQ(native::destroy_npu(by_name), PertStatus::NoDevice);
  std::vector<uint8_t> bytes(4);
  EXPECT_EQ(native::read_from_dram(by_name, kWindowBase, 4, bytes.data()), PertStatus::NoDevice) << "stale handle";
  EXPECT_EQ(native::read_from_dram(reinterpret_cast<void*>(0xdead), kWindowBase, 4, bytes.data()),
            PertStatus::NoDevice);
  EXPECT_EQ(native::destroy_npu(by_path), PertStatus::Success);
}

// The library's devices once held no PEs: another process, through the library or the driver,
// opened the same device and the two wrote over each other's DRAM. A descriptor of this process
// other than the library's stands in for the other process here (the locks are per descriptor).
TEST(NativeLibrary, ADeviceHoldsItsPesAgainstOtherDescriptorsUntilItsLastHandleGoes) {
  EmulatedTree tree;
  const DeviceRoot root(tree.root());
  // Opened apart from the library's own descriptors, so its claims conflict with theirs even
  // inside one process.
  const int other = ::open((tree.mrvt() / "npu0mgmt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // Chip, first PE, last PE: {0, 0, 1} is npu0pe0-1 and {0, 2, 2} is npu0pe2.
  const DeviceId pair{0, 0, 1};
  const DeviceId pe1{0, 1, 1};
  const DeviceId pe2{0, 2, 2};
  // The host makes several handles of one device, and the process may hold a device beside it.
  void* first = create("npu0pe0-1");
  void* second = create("npu0pe0-1");
  void* beside = create("npu0pe2");
  // The library claimed the pair, and PE 1 alone counts as claimed because it lies inside it.
  EXPECT_TRUE(pes_claimed(other, pe1));
  const base::Result<void, int> refused = claim_pes(other, pe1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EBUSY);
  EXPECT_EQ(native::destroy_npu(first), PertStatus::Success);
  EXPECT_TRUE(pes_claimed(other, pair)) << "the second handle still holds the pair";
  EXPECT_EQ(native::destroy_npu(second), PertStatus::Success);
  EXPECT_FALSE(pes_claimed(other, pair));
  // Dropping the pair's last handle must free PEs 0 and 1 without touching the claim on PE 2, held
  // by another handle of the same process.
  EXPECT_TRUE(pes_claimed(other, pe2));

  // Held by the other descriptor: busy for the library, until it lets go.
  ASSERT_TRUE(claim_pes(other, pe1));
  void* handle = nullptr;
  // One PE held elsewhere is enough to refuse the pair, though PE 0 is free.
  EXPECT_EQ(native::create_npu("npu0pe0-1", &handle), PertStatus::DeviceBusy);
  EXPECT_EQ(native::create_npu("npu0pe1", &handle), PertStatus::DeviceBusy);
  release_pes(other, pe1);
  void* again = create("npu0pe0-1");
  EXPECT_EQ(native::destroy_npu(again), PertStatus::Success);
  EXPECT_EQ(native::destroy_npu(beside), PertStatus::Success);
  // The range 0 to 3 covers the pair and PE 2 together, so this also shows that the refused
  // creates left no partial claim behind.
  EXPECT_FALSE(pes_claimed(other, DeviceId{0, 0, 3}));
  ::close(other);
}

TEST(NativeLibrary, DramTransfersAreTheChipsDram) {
  EmulatedTree tree;
  // A full path needs no device root, so this test sets none.
  void* npu = create((tree.mrvt() / "npu1pe4").string());
  const std::vector<uint8_t> data = floats({1.0f, 2.0f});
  ASSERT_EQ(native::write_to_dram(npu, kWindowBase + 0x40, data.data(), 8), PertStatus::Success);
  EXPECT_EQ(tree.read_dram(1, kWindowBase + 0x40, 8), data) << "seen through the channel files";
  std::vector<uint8_t> back(8);
  ASSERT_EQ(native::read_from_dram(npu, kWindowBase + 0x40, 8, back.data()), PertStatus::Success);
  EXPECT_EQ(back, data);

  std::vector<uint8_t> first = {1, 2, 3};
  std::vector<uint8_t> second = {4, 5};
  const uint64_t addresses[] = {kWindowBase + 0x100, kWindowBase + 0x200};
  // An entry is a host address as an integer, a length and a zero; addresses[i] is the DRAM side
  // of entries[i].
  const native::ScatterEntry entries[] = {{reinterpret_cast<uint64_t>(first.data()), 3, 0},
                                          {reinterpret_cast<uint64_t>(second.data()), 2, 0}};
  ASSERT_EQ(native::write_to_dram_scattered(npu, addresses, entries, 2), PertStatus::Success);
  EXPECT_EQ(tree.read_dram(1, kWindowBase + 0x100, 3), first);
  EXPECT_EQ(tree.read_dram(1, kWindowBase + 0x200, 2), second);
  // Cleared so that the comparison below can pass only if the scattered read fills both buffers
  // again.
  std::fill(first.begin(), first.end(), 0);
  std::fill(second.begin(), second.end(), 0);
  ASSERT_EQ(native::read_from_dram_scattered(npu, addresses, entries, 2), PertStatus::Success);
  EXPECT_EQ(first, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(second, (std::vector<uint8_t>{4, 5}));

  // Nothing moves unless every address is inside the DRAM.
  const uint64_t partly_outside[] = {kWindowBase + 0x300, kDefaultDramSize - 1};
  // The second entry moves 2 bytes from the last byte of DRAM, one too many. The first entry is
  // valid by itself, and the next line checks that it was not written either.
  EXPECT_EQ(native::write_to_dram_scattered(npu, partly_outside, entries, 2), PertStatus::InvalidDramAddr);
  EXPECT_EQ(tree.read_dram(1, kWindowBase + 0x300, 3), std::vector<uint8_t>(3, 0));
  // UINT64_MAX + 8 wraps round to 7, so a bounds check that just added the length would let this
  // through.
  EXPECT_EQ(native::write_to_dram(npu, UINT64_MAX, data.data(), 8), PertStatus::InvalidDramAddr);
  EXPECT_EQ(native::write_to_dram_scattered(npu, nullptr, entries, 2), PertStatus::InvalidConfig);
  // With a count of 0 the null arrays are accepted; with a count of 2, above, they are not.
  EXPECT_EQ(native::write_to_dram_scattered(npu, nullptr, nullptr, 0), PertStatus::Success);
  native::destroy_npu(npu);
}

TEST(NativeLibrary, ADramCutShortIsNoLongerTouched) {
  EmulatedTree tree;
  // Opened before the file is cut, so the handle has to notice the new size at the time of the
  // read.
  void* npu = create((tree.mrvt() / "npu1pe0").string());
  // What a device layer that forgot to drop truncation on an emulated tree would do.
  ::close(::open((tree.mrvt() / "npu1ch0").c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
  std::vector<uint8_t> bytes(4);
  EXPECT_EQ(native::read_from_dram(npu, kWindowBase, 4, bytes.data()), PertStatus::InvalidDramAddr);
  // A program that loads 4 bytes from DRAM ends with the same status as the direct read.
  EXPECT_EQ(run(tree, "npu1pe0", seq({init("npu1pe0"), PertInst::with_len_0(0, 0, 4)})), PertStatus::InvalidDramAddr);
  native::destroy_npu(npu);
}

TEST(NativeLibrary, IpcWritesRunTheProgramBeforeReturning) {
  EmulatedTree tree;
  void* npu = create((tree.mrvt() / "npu0pe2-3").string());
  const std::vector<uint8_t> kernel =
      KernelBuilder().add(KernelOp::Sleep, {10'000}).add(KernelOp::FillU32, {0x80, 1, 0x01020304}).bytes();
  // The library takes chip addresses: the device's window starts at PE 2.
  const uint64_t base = kWindowBase + 2 * kPeWindowSize;
  // The kernel goes to base + 0x1000 and the program loads it from 0x1000: both are the same
  // place, seen from the chip and from the device.
  ASSERT_EQ(native::write_to_dram(npu, base + 0x1000, kernel.data(), static_cast<uint32_t>(kernel.size())),
            PertStatus::Success);
  const std::vector<uint8_t> program =
      message(seq({init("npu0pe2-3"), PertInst::with_len_0(0x1000, 0, static_cast<uint32_t>(kernel.size())),
                   PertInst::with_len_2(0, 0, 0, 0, *pert_ipc::PertValue::slice({}))}));
  ASSERT_EQ(native::write_to_ipc(npu, program.data(), static_cast<uint32_t>(program.size())), PertStatus::Success);
  // Read with no wait: the kernel sleeps before it fills, so the bytes are there only if the call
  // waited for the program. 0x01020304 lies in memory low byte first.
  EXPECT_EQ(tree.read_dram(0, base + 0x80, 4), (std::vector<uint8_t>{4, 3, 2, 1}));
  // Five bytes do not even hold the 7-byte header.
  EXPECT_EQ(native::write_to_ipc(npu, program.data(), 5), PertStatus::ParseFailed);
  native::destroy_npu(npu);
}

TEST(NativeLibrary, FuseMemoryMovesTheDevicesDramBase) {
  EmulatedTree tree;
  void* npu = create((tree.mrvt() / "npu1pe2-3").string());
  // The masks have one bit per PE: 0b1100 picks the device on PEs 2-3, and 0b0011 adds the memory
  // of PEs 0-1, which moves its base down to PE 0's window. An empty second mask, below, puts the
  // base back at PE 2.
  EXPECT_EQ(native::fuse_memory(1, 0b1100, 0b0011), PertStatus::Success);
  EXPECT_EQ(tree.device("npu1pe2-3").dram_base(), kWindowBase);
  EXPECT_EQ(native::fuse_memory(1, 0b1100, 0), PertStatus::Success);
  EXPECT_EQ(tree.device("npu1pe2-3").dram_base(), kWindowBase + 2 * kPeWindowSize);
  EXPECT_EQ(native::fuse_memory(1, 0b0110, 0), PertStatus::InvalidPeId) << "PEs 1-2 are no device";
  EXPECT_EQ(native::fuse_memory(2, 0b0001, 0), PertStatus::InvalidPeId) << "no chip 2";

  EXPECT_EQ(native::set_group(0b11), PertStatus::Success);
  // Bit 2 would be a third chip, and the tree has chips 0 and 1.
  EXPECT_EQ(native::set_group(0b100), PertStatus::InvalidPeId);
  native::destroy_npu(npu);
}

}  // namespace
}  // namespace npu_emulator::test
