// The kernel driver's side of a device: file names, the requests the ioctls carry (seen by a
// stand-in driver function) and the answers the device layer refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/testing/panic_message.h"
#include "hal2/driver/library_driver.h"
#include "hal2/physical/dmar.h"
#include "hal2/physical/dram.h"
#include "hal2/physical/driver_interface.h"
#include "hal2/physical/mgmt.h"
#include "hal2/testing/emulated_platform.h"
#include "io_support.h"

namespace hal2::test {
namespace {

// What the stand-in driver saw last and what it answers.
struct DriverCall {
  // Zero means no request was recorded, which the refusal test relies on.
  unsigned long request = 0;
  std::vector<uint8_t> argument;
  long answer = 0;
};
// A global, because the ioctl hook is a plain function pointer and can carry no state of its own.
DriverCall g_call;

int recording_ioctl(int, unsigned long request, void* arg) {
  g_call.request = request;
  // The copy is as long as the structure each request carries. 18 bytes are two single bytes and
  // two 8-byte values; 200 are an 8-byte head and eight member slots of 24 bytes (8 + 8 * 24).
  const size_t size = request == driver_interface::kSetAtu ? 18 : request == driver_interface::kSetDmarGroup ? 200 : 1;
  g_call.argument.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + size);
  return static_cast<int>(g_call.answer);
}

// Copies the bytes out instead of casting the pointer, because fields can be unaligned, such as
// the 8-byte value at offset 2. The caller keeps offset plus size within the recorded bytes.
template <class T>
T field_at(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

class Physical : public ::testing::Test {
 protected:
  Physical() : file_(open_file(dir_.path() / "npu0mgmt")) {
    // The file on disk is an ordinary one; only the ioctl function is replaced. The descriptor is
    // duplicated so that the new DeviceFile has its own when the assignment discards the first.
    file_ = DeviceFile(::dup(file_.fd()), file_.path(), kKernelDeviceOps, &recording_ioctl);
    // Drops what an earlier test recorded or set as the answer.
    g_call = DriverCall{};
  }

  // Must stay declared before file_: members are built in this order, and file_ is opened inside
  // the directory.
  TempDir dir_;
  DeviceFile file_;
};

TEST_F(Physical, ChannelAndManagementFilesAreNamedFromTheFileNameOnly) {
  // Reads go through channels 0-3, writes through 4-7.
  const struct {
    // A pe part is cut out and what follows "ch" goes after the channel number: "npu1pe4-7chr"
    // gives "npu1ch0r". Without a pe part the whole name is the prefix, so "npu0ch" gives
    // "npu0chch0". The "pe-root" directory shows that only the file name is searched.
    const char* base;
    const char* first_read;
    const char* last_write;
  } cases[] = {
      {"/dev/mrvt/npu0pe0-1ch", "/dev/mrvt/npu0ch0", "/dev/mrvt/npu0ch7"},
      {"/dev/mrvt/npu1pe4-7chr", "/dev/mrvt/npu1ch0r", "/dev/mrvt/npu1ch7r"},
      {"/dev/mrvt/npu0ch", "/dev/mrvt/npu0chch0", "/dev/mrvt/npu0chch7"},
      {"/opt/pe-root/mrvt/npu2pe0ch", "/opt/pe-root/mrvt/npu2ch0", "/opt/pe-root/mrvt/npu2ch7"},
  };
  for (const auto& c : cases) {
    const auto paths = channel_paths(c.base);
    ASSERT_TRUE(paths) << c.base;
    EXPECT_EQ((*paths)[0][0], c.first_read);
    // Row 1 holds the write channels, so its index 3 is channel 4 + 3 = 7.
    EXPECT_EQ((*paths)[1][3], c.last_write);
  }
  // A byte that is not valid UTF-8 makes the name an error, and the message shows it as the
  // replacement character.
  EXPECT_EQ(fmt::format("{}", channel_paths("/dev/mrvt/npu\xff").error()),
            "Invalid channel device name: \"/dev/mrvt/npu\uFFFD\"");
  const DeviceTree tree{"/opt/pe-root"};
  EXPECT_EQ(mgmt_path(tree, "npu3pe4-7"), "/opt/pe-root/mrvt/npu3mgmt");
  EXPECT_EQ(mgmt_path(tree, "npu3"), "/opt/pe-root/mrvt/npu3mgmt");
}

TEST_F(Physical, AddressTranslationCoversTheDevicesOwnAndFusedPes) {
  const MemoryFusionInfo fusion = *compute_memory_fusion("npu0pe2-3", std::vector{*DeviceId::parse("npu0pe0-1")});
  ASSERT_TRUE(set_atu(file_, fusion));
  EXPECT_EQ(g_call.request, driver_interface::kSetAtu);
  EXPECT_EQ(g_call.argument[0], 0);
  // The mask has bits 2 and 3 for the device's own PEs only, while the range below starts at the
  // fused PE 0 and spans all four windows.
  EXPECT_EQ(g_call.argument[1], 0b1100);
  EXPECT_EQ(field_at<uint64_t>(g_call.argument, 2), 0xC000000000 + driver_interface::kAtuOffset);
  EXPECT_EQ(field_at<uint64_t>(g_call.argument, 10), 4 * kPeWindowSize);

  const MemoryFusionInfo alone = *compute_memory_fusion("npu0pe5", {});
  ASSERT_TRUE(set_atu(file_, alone));
  EXPECT_EQ(field_at<uint64_t>(g_call.argument, 2), 0xC000000000 + 5 * kPeWindowSize + driver_interface::kAtuOffset);
  EXPECT_EQ(field_at<uint64_t>(g_call.argument, 10), kPeWindowSize) << "an unfused device keeps its own window";
}

TEST_F(Physical, DriverAnswersOutsideItsContractAreErrors) {
  // A u8 ends at 255, so 300 has to be refused and not cut down to 300 - 256 = 44.
  g_call.answer = 300;
  EXPECT_EQ(fmt::format("{}", query_physical_id(file_).error()),
            fmt::format("NPU ID should be u8, but {} reports 300", file_.path()));
  g_call.answer = 3;
  EXPECT_EQ(query_physical_id(file_)->value, 3);
  g_call.answer = -1;
  errno = EBUSY;
  EXPECT_EQ(fmt::format("{}", release_dmar(file_).error()), "EBUSY: Device or resource busy");
}

TEST_F(Physical, DmarGroupRequestCarriesItsMembersAndRefusesMoreThanEight) {
  const GroupMember own{FileId{0}, PhysicalId{4}};
  const std::vector<GroupMember> members{{FileId{1}, PhysicalId{7}}, {FileId{3}, PhysicalId{2}}};
  ASSERT_TRUE(set_dmar_group(file_, own, members, true));
  EXPECT_EQ(field_at<uint32_t>(g_call.argument, 0), 0u);
  EXPECT_EQ(field_at<uint16_t>(g_call.argument, 4), 1u);
  EXPECT_EQ(field_at<uint16_t>(g_call.argument, 6), 2u);
  // Members follow the 8-byte head at 24 bytes each, so the second one (file 3, physical 2) begins
  // at 8 + 24 = 32.
  EXPECT_EQ(field_at<uint32_t>(g_call.argument, 8 + 24), 3u);
  EXPECT_EQ(field_at<uint32_t>(g_call.argument, 8 + 24 + 4), 2u);
  EXPECT_EQ(fmt::format("{:?}", base::dbg(members)), "[(FileId(1), PhysicalId(7)), (FileId(3), PhysicalId(2))]");

  // Cleared so that a request still at zero afterwards proves the refusal came before any ioctl.
  g_call = DriverCall{};
  const std::vector<GroupMember> nine(9, GroupMember{FileId{1}, PhysicalId{1}});
  EXPECT_EQ(fmt::format("{}", set_dmar_group(file_, own, nine, false).error()), "EINVAL: Invalid argument");
  EXPECT_EQ(g_call.request, 0u) << "nothing issued";
}

TEST(LibraryDriverCreate, LoadsTheLibraryOnceAndMapsItsStatuses) {
  hal2::testing::EmulatedTree tree(1);
  ::setenv("VELMORA_DEVICE_ROOT", tree.root().c_str(), 1);
  base::Result<LibraryDriver, HalError> first = LibraryDriver::create("npu0pe0");
  base::Result<LibraryDriver, HalError> second = LibraryDriver::create("npu0pe1");
  ASSERT_TRUE(first && second);
  // Equal addresses show that both drivers share one loaded library.
  EXPECT_EQ(&first->library(), &second->library());
  tree.configure({"--create-status", "33"});
  base::Result<LibraryDriver, HalError> busy = LibraryDriver::create("npu0pe0");
  EXPECT_EQ(fmt::format("{}", busy.error()), "Device busy");
  tree.configure({});
  EXPECT_TRUE(LibraryDriver::create("npu0pe0")) << "the library stayed loaded";
  // The length is given because the literal holds a NUL: without it the string would end after
  // "npu0" and the check would not be reached.
  EXPECT_EQ(base::testing::panic_message([] { (void)LibraryDriver::create(std::string("npu0\0pe0", 8)); }),
            "path should not have NULL byte");
  std::move(*first).close();
  std::move(*second).close();
}

}  // namespace
}  // namespace hal2::test
