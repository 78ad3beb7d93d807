// Devices that share a PE are never open at once: in this process the device layer refuses
// the second open itself, in another process the kernel driver refuses it (here the emulated
// one), and a device that closes gives its PEs back to both.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hal2/npu/open.h"
#include "hal2/testing/emulated_platform.h"
#include "io_support.h"

namespace hal2::test {
namespace {

// Where the children find the tree of their parent.
constexpr const char* kSharedRoot = "VL_TEST_SHARED_DEVICE_ROOT";

std::string open_status(const auto& result) { return result ? "<ok>" : fmt::format("{}", result.error()); }

NpuOpenRequest open_request(std::string name, NpuArch arch, const fs::path& root) {
  return NpuOpenRequest{std::move(name), {}, {}, 0, false, arch, root};
}

// An open device of the emulated tree under `root`, closed at the end of the scope.
class OpenDevice {
 public:
  OpenDevice(Ring& ring, NpuOpenRequest request) : ring_(ring), opened_(ring.run(open_npu(std::move(request)))) {}
  ~OpenDevice() {
    if (opened_) {
      EXPECT_TRUE(ring_.run(close_npu(std::move(*opened_))));
    }
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  const base::Result<OpenedNpu, HalError>& opened() const { return opened_; }

  // An empty program (the header alone) sent to the card, and its reply.
  std::string exchange() {
    const auto& ipc = std::get<MorvanthNpu>(*opened_).base.ipc;
    std::vector<OpResult> results =
        ring_.run(run_batch(ipc.send(IoBuffer::from_bytes(std::vector<std::byte>(7)), true)));
    return results.size() == 1 ? open_status(results[0]) : "no single result";
  }

 private:
  Ring& ring_;
  base::Result<OpenedNpu, HalError> opened_;
};

TEST(DeviceClaim, ADeviceSharingAPeWithAnOpenDeviceIsBusyUntilItCloses) {
  hal2::testing::EmulatedTree tree(1);
  ::setenv("VELMORA_DEVICE_ROOT", tree.root().c_str(), 1);
  std::unique_ptr<Ring> ring = small_ring();
  {
    OpenDevice pair(*ring, open_request("npu0pe0-1", NpuArch::Morvanth, tree.root()));
    ASSERT_TRUE(pair.opened()) << open_status(pair.opened());
    for (const NpuArch arch : {NpuArch::Morvanth, NpuArch::Ziv}) {
      for (const char* name : {"npu0pe0", "npu0pe1", "npu0pe0-1", "npu0pe0-3"}) {
        OpenDevice busy(*ring, open_request(name, arch, tree.root()));
        EXPECT_EQ(open_status(busy.opened()), "Device busy") << name << fmt::format(" {:?}", arch);
      }
    }
    OpenDevice beside(*ring, open_request("npu0pe2", NpuArch::Morvanth, tree.root()));
    EXPECT_EQ(open_status(beside.opened()), "<ok>");
  }
  OpenDevice again(*ring, open_request("npu0pe0", NpuArch::Morvanth, tree.root()));
  EXPECT_EQ(open_status(again.opened()), "<ok>");
}

// Children of the test below, run in processes of their own beside a parent that holds
// npu0pe0-1 open (the first) or held it (the second).
TEST(DeviceClaim, DISABLED_ChildBesideTheOpenPair) {
  const fs::path root = std::getenv(kSharedRoot);
  std::unique_ptr<Ring> ring = small_ring();
  OpenDevice shared(*ring, open_request("npu0pe0", NpuArch::Morvanth, root));
  EXPECT_EQ(open_status(shared.opened()), "EBUSY: Device or resource busy");
  OpenDevice own(*ring, open_request("npu0pe2", NpuArch::Morvanth, root));
  ASSERT_EQ(open_status(own.opened()), "<ok>");
  EXPECT_EQ(own.exchange(), "<ok>") << "this process's card answers its own device";
}

TEST(DeviceClaim, DISABLED_ChildAfterThePairClosed) {
  const fs::path root = std::getenv(kSharedRoot);
  std::unique_ptr<Ring> ring = small_ring();
  OpenDevice pair(*ring, open_request("npu0pe0-1", NpuArch::Morvanth, root));
  ASSERT_EQ(open_status(pair.opened()), "<ok>");
  EXPECT_EQ(pair.exchange(), "<ok>");
}

TEST(DeviceClaim, AnotherProcessIsRefusedTheOpenDevicesPesByTheDriver) {
  hal2::testing::EmulatedTree tree(1);
  const std::vector<std::pair<std::string, std::string>> shared{{kSharedRoot, tree.root().string()}};
  const auto run_child = [&](const std::string& test) {
    const hal2::testing::ProcessResult child = hal2::testing::run_test_in_child(test, hal2::testing::kLibDir, shared);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("1 test"), std::string::npos) << child.output;
  };
  std::unique_ptr<Ring> ring = small_ring();
  {
    OpenDevice pair(*ring, open_request("npu0pe0-1", NpuArch::Morvanth, tree.root()));
    ASSERT_EQ(open_status(pair.opened()), "<ok>");
    run_child("DeviceClaim.DISABLED_ChildBesideTheOpenPair");
    EXPECT_EQ(pair.exchange(), "<ok>") << "the child took none of the pair's messages";
  }
  run_child("DeviceClaim.DISABLED_ChildAfterThePairClosed");
}

}  // namespace
}  // namespace hal2::test
