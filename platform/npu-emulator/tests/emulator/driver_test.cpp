/*
 * Sends driver requests through descriptors opened on the files of an emulated tree, then checks
 * the returned value or errno and what the request changed in the machine. Which requests a
 * descriptor takes depends on the file it was opened on. Fault switches are set by rewriting the
 * marker while descriptors stay open, and PE claims last as long as the descriptor that made them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "npu-emulator/kernel_driver.h"
#include "support.h"

namespace npu_emulator::test {
namespace {

// The packed 18-byte argument of the ATU request.
std::array<uint8_t, 18> atu_request(uint8_t pe_mask, uint64_t base, uint64_t size) {
  // Byte 0 stays 0, the PE mask is byte 1, and the two u64 follow at offsets 2 and 10. They are
  // unaligned, so they are copied in rather than laid out as a struct, which would get padding.
  std::array<uint8_t, 18> request{};
  request[1] = pe_mask;
  std::memcpy(request.data() + 2, &base, 8);
  std::memcpy(request.data() + 10, &size, 8);
  return request;
}

// Each member pair is a chip number and the physical id that chip is expected to report. count
// takes the full list's length, though at most eight entries are stored.
driver::DmarGroupRequest dmar_request(uint32_t own, std::vector<std::pair<uint32_t, uint32_t>> members) {
  driver::DmarGroupRequest request{};
  request.file_id = own;
  request.ats = 1;
  request.count = static_cast<uint16_t>(members.size());
  for (size_t i = 0; i < members.size() && i < 8; ++i) request.members[i] = {members[i].first, members[i].second, 0, 0};
  return request;
}

TEST(KernelDriver, ManagementFileReportsPhysicalIdAndSetsTheAtuWindow) {
  TreeSettings settings = TreeSettings::with_chips(2);
  // Chip 0 reports 3, so an answer that gave the chip number instead would be noticed.
  settings.physical_ids = {3, 1};
  EmulatedTree tree(settings);
  EXPECT_EQ(emulated_ioctl(tree.open("npu1mgmt"), driver::kQueryPhysicalId, nullptr).value(), 1);
  EXPECT_EQ(emulated_ioctl(tree.open("npu0mgmt"), driver::kQueryPhysicalId, nullptr).value(), 3);

  // npu0pe2-3 fused with npu0pe0-1: the window of PE 0, 4 PEs long, 512 MiB up.
  const int mgmt = tree.open("npu0mgmt");
  // The mask names PEs 2-3 while the window starts at PE 0 and spans four PEs. The device's DRAM
  // base becomes the requested address less the ATU offset.
  auto request = atu_request(0b1100, kWindowBase + driver::kAtuOffset, 4 * kPeWindowSize);
  EXPECT_EQ(emulated_ioctl(mgmt, driver::kSetAtu, request.data()).value(), 0);
  EXPECT_EQ(tree.device("npu0pe2-3").dram_base(), kWindowBase);
  // The base belongs to the device, not to its PEs: npu0pe2 still starts two windows in although
  // npu0pe2-3 has moved.
  EXPECT_EQ(tree.device("npu0pe2").dram_base(), kWindowBase + 2 * kPeWindowSize) << "other devices keep theirs";

  // Each request fails for one reason. The last starts at PE 7's window, which exists, but its
  // second window would be a ninth.
  const struct {
    std::array<uint8_t, 18> request;
    const char* why;
  } refused[] = {
      {atu_request(0b0110, kWindowBase + driver::kAtuOffset, 0), "PEs 1-2 are no device"},
      {atu_request(0b0001, driver::kAtuOffset - 1, 0), "below the ATU offset"},
      {atu_request(0b0001, kWindowBase + 255 * kPeWindowSize + driver::kAtuOffset, 0), "outside the chip's DRAM"},
      {atu_request(0b0001, kWindowBase + 7 * kPeWindowSize + driver::kAtuOffset, 2 * kPeWindowSize), "runs past it"},
  };
  // Taken by value because the request is passed through a mutable pointer.
  for (auto c : refused) EXPECT_EQ(emulated_ioctl(mgmt, driver::kSetAtu, c.request.data()).error(), EINVAL) << c.why;
  // A null argument gives EFAULT, apart from the EINVAL of a bad request.
  EXPECT_EQ(emulated_ioctl(mgmt, driver::kSetAtu, nullptr).error(), EFAULT);
}

TEST(KernelDriver, DmarGroupGivesEachMemberTheHostAddressOfItsDram) {
  TreeSettings settings = TreeSettings::with_chips(3);
  settings.physical_ids = {0, 5, 2};
  EmulatedTree tree(settings);
  const int dmar = tree.open("npu0dmar");
  // Chip 2 is listed before chip 1, so the checks below also show that answers and the stored
  // group keep the order of the request.
  auto request = dmar_request(0, {{2, 2}, {1, 5}});
  ASSERT_EQ(emulated_ioctl(dmar, driver::kSetDmarGroup, &request).value(), 0);
  // The request is filled in on return: each member gets the address where this process maps that
  // chip's DRAM, moved up by kWindowBase, and the size that remains behind it.
  EXPECT_EQ(request.members[0].dram_addr, reinterpret_cast<uint64_t>(tree.machine().dram(2).data()) + kWindowBase);
  EXPECT_EQ(request.members[1].dram_addr, reinterpret_cast<uint64_t>(tree.machine().dram(1).data()) + kWindowBase);
  EXPECT_EQ(request.members[1].dram_size, kDefaultDramSize - kWindowBase);
  EXPECT_EQ(request.members[2].dram_addr, 0u) << "entries past the count stay as given";
  tree.machine().with_chip(0, [](const ChipState& chip) {
    EXPECT_EQ(chip.dmar_group, (std::vector<DmarMember>{{2, 2}, {1, 5}}));
    EXPECT_TRUE(chip.ats);
  });
  // Releasing needs no argument and leaves the chip without a group, not with an empty one.
  EXPECT_EQ(emulated_ioctl(dmar, driver::kReleaseDmar, nullptr).value(), 0);
  tree.machine().with_chip(0, [](const ChipState& chip) { EXPECT_FALSE(chip.dmar_group); });

  // clang-format off
  const struct {
    // The own chip and the member's physical id are each checked, and a chip that does not exist
    // has an error of its own, ENODEV. The ninth member is claimed through count alone, since the
    // list holds eight.
    driver::DmarGroupRequest request;
    int error;
  } refused[] = {
      {dmar_request(1, {}), EINVAL},                                 // not this file's chip
      {dmar_request(0, {{1, 1}}), EINVAL},                           // chip 1 reports physical id 5
      {dmar_request(0, {{3, 3}}), ENODEV},                           // no chip 3
      {[] { auto r = dmar_request(0, {}); r.count = 9; return r; }(), EINVAL},  // nine members
  };
  // clang-format on
  for (auto c : refused) EXPECT_EQ(emulated_ioctl(dmar, driver::kSetDmarGroup, &c.request).error(), c.error);
}

TEST(KernelDriver, RequestsOnlyWhereTheDriverServesThem) {
  EmulatedTree tree;
  uint64_t one = 1;
  EXPECT_EQ(emulated_ioctl(tree.open("npu1ch5r"), driver::kEnableAts, &one).value(), 0);
  tree.machine().with_chip(1, [](const ChipState& chip) { EXPECT_TRUE(chip.ats); });
  // Both channel names are hard links to one DRAM file, so the inode alone cannot tell the remote
  // channel from the local one.
  EXPECT_EQ(emulated_ioctl(tree.open("npu1ch5"), driver::kEnableAts, &one).error(), ENOTTY) << "local channel";
  EXPECT_EQ(emulated_ioctl(tree.open("npu0dmar"), driver::kQueryPhysicalId, nullptr).error(), ENOTTY);
  // An unknown request on the right file gets the same ENOTTY as a known request on the wrong one.
  EXPECT_EQ(emulated_ioctl(tree.open("npu0mgmt"), 0xC0004E07, nullptr).error(), ENOTTY);
  EXPECT_EQ(emulated_ioctl(tree.open("npu0pe0"), driver::kQueryPhysicalId, nullptr).error(), ENOTTY);
  EXPECT_EQ(emulated_ioctl(tree.open("emulated.json"), driver::kQueryPhysicalId, nullptr).error(), ENOTTY);

  // A valid descriptor that belongs to no device file gives ENOTTY; once closed, the same number
  // gives EBADF. Nothing may be opened between the close and the last call, or the number could be
  // in use again.
  const int outside = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(emulated_ioctl(outside, driver::kQueryPhysicalId, nullptr).error(), ENOTTY);
  ::close(outside);
  EXPECT_EQ(emulated_ioctl(outside, driver::kQueryPhysicalId, nullptr).error(), EBADF);
}

TEST(KernelDriver, FaultSwitchesFailIoctlsWithTheirErrno) {
  EmulatedTree tree;
  const int mgmt = tree.open("npu0mgmt");
  TreeSettings settings = TreeSettings::with_chips(2);
  settings.faults.ioctl_errno = {{driver::kQueryPhysicalId, EIO}};
  // mgmt was opened before the rewrite and still sees the new switch, so the settings are not
  // fixed at open.
  tree.rewrite_marker(settings);
  EXPECT_EQ(emulated_ioctl(mgmt, driver::kQueryPhysicalId, nullptr).error(), EIO);
  auto request = dmar_request(0, {});
  // Only the request named in the switch fails; others go on working.
  EXPECT_EQ(emulated_ioctl(tree.open("npu0dmar"), driver::kSetDmarGroup, &request).value(), 0);

  // An entry for request 0 also fails the DMAR request, which it does not name.
  settings.faults.ioctl_errno = {{0, EBUSY}};
  tree.rewrite_marker(settings);
  EXPECT_EQ(emulated_ioctl(tree.open("npu0dmar"), driver::kSetDmarGroup, &request).error(), EBUSY);

  tree.rewrite_marker(TreeSettings::with_chips(2));
  EXPECT_EQ(emulated_ioctl(mgmt, driver::kQueryPhysicalId, nullptr).value(), 0);
}

// Every descriptor of its own, as separate opens of the device layer hold them.
TEST(KernelDriver, AddressTranslationClaimsThePesForItsDescriptorUntilItCloses) {
  EmulatedTree tree;
  // Closed by hand in the middle of the test, because giving the PEs back on close is what is
  // being tested.
  const auto descriptor = [&] { return ::open((tree.mrvt() / "npu0mgmt").c_str(), O_RDWR | O_CLOEXEC); };
  // Asks for `pes` windows starting at that of PE `pe`: window(1, 0b10, 1) is PE 1 with its own
  // window.
  const auto window = [](uint8_t pe, uint8_t mask, uint64_t pes) {
    return atu_request(mask, kWindowBase + pe * kPeWindowSize + driver::kAtuOffset, pes * kPeWindowSize);
  };
  const int pair = descriptor();
  const int other = descriptor();
  auto pe0_1 = window(0, 0b11, 2);
  auto pe1 = window(1, 0b10, 1);
  auto pe0 = window(0, 0b01, 1);
  auto pe2 = window(2, 0b100, 1);
  EXPECT_EQ(emulated_ioctl(pair, driver::kSetAtu, pe0_1.data()).value(), 0);
  // Sharing a single PE with another descriptor's claim is enough to be refused.
  EXPECT_EQ(emulated_ioctl(other, driver::kSetAtu, pe1.data()).error(), EBUSY) << "PE 1 is taken";
  EXPECT_EQ(emulated_ioctl(other, driver::kSetAtu, pe2.data()).value(), 0) << "PE 2 is free";
  EXPECT_EQ(emulated_ioctl(pair, driver::kSetAtu, pe0.data()).value(), 0) << "its own descriptor may";

  // The device's messages are numbered while it is open in this process, and only then.
  const int ipc = tree.open("npu0pe0-1");
  EXPECT_EQ(emulated_ioctl(ipc, driver::kNextMessageNumber, nullptr).value(), 0);
  // Opening the device's file is not enough to number its messages: nothing has claimed PE 4, so
  // the request gives ENXIO.
  EXPECT_EQ(emulated_ioctl(tree.open("npu0pe4"), driver::kNextMessageNumber, nullptr).error(), ENXIO);

  ::close(pair);
  // No release request was sent; closing `pair` alone freed PE 0 for the other descriptor.
  EXPECT_EQ(emulated_ioctl(other, driver::kSetAtu, pe0.data()).value(), 0) << "given back with the descriptor";
  ::close(other);
  // Compares addresses: attaching to the same tree again must return the machine already in use,
  // since a second one would not know the claims held in the first.
  EXPECT_EQ(attach(tree.mrvt()).value().get(), &tree.machine()) << "one machine per tree and process";
}

}  // namespace
}  // namespace npu_emulator::test
