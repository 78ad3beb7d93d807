// Devices served by their workers on the emulated platform, both kinds: batches run in
// order inside and side by side between them, the first failure ends a batch, transfers and
// peer copies move real bytes, and the worker closes the device, also after failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "device-runtime/device/native_npu.h"
#include "device-runtime/device/npu.h"
#include "device_support.h"

namespace device_runtime::test {
namespace {

using namespace std::chrono_literals;

// Notification value shared by the program that waits for it and the one that sends it. It lies
// above kNotificationBase, which is 0x40'0000'0001.
constexpr uint64_t kValue = 0x40'0000'0123;
// Device npu0pe0 of a mesh with npu1pe0 reaches its DRAM from this chip address on.
constexpr uint64_t kBase = 0xC0'0000'0000;
// A device address past the end of the emulated DRAM.
constexpr uint64_t kOutside = 0xC'0000'0000;

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted too, so a result
// is meaningful only when compared with another call.
size_t open_descriptors() {
  namespace fs = std::filesystem;
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Runs a test once per device kind. The member devices_ sets the environment before the test body
// opens a device, and outlives the Npu handles local to that body, so the emulated tree is still
// there when they close.
class DeviceWorker : public ::testing::TestWithParam<NpuArch> {
 protected:
  explicit DeviceWorker(std::vector<std::string> settings = {}) : devices_(GetParam(), std::move(settings)) {}

  // Opens a device in a mesh of two chips, which gives copies a peer to reach and puts the DRAM at
  // kBase. It throws because a fatal gtest assertion cannot be used in a function that returns a
  // value; gtest reports the exception as a failure.
  static Npu open(std::string_view name = "npu0pe0") {
    base::Result<Npu, DeviceError> npu = Npu::spawn(device(name), {device("npu0pe0"), device("npu1pe0")});
    if (!npu) throw std::runtime_error(text_of(npu));
    return std::move(*npu);
  }

  EmulatedDevices devices_;
};

// Sends `waiting`, lets it reach the card, then runs each of `others` to its end in turn; their
// results, then that of `waiting`.
Task<std::vector<std::string>> while_one_waits(const Npu& npu, Commands waiting, std::vector<Commands> others) {
  // Spawned rather than awaited: its notification comes from one of the later batches, which would
  // not be sent while this coroutine waited here.
  base::async::JoinHandle<base::Result<void, DeviceError>> first = base::async::spawn(npu.execute(std::move(waiting)));
  co_await base::async::sleep_for(50ms);
  std::vector<std::string> results;
  for (Commands& other : others) results.push_back(text_of(co_await npu.execute(std::move(other))));
  // Joined last, so the result of the waiting batch is the last element, whatever order the
  // batches ended in.
  base::async::JoinResult<base::Result<void, DeviceError>> earlier = co_await first.join();
  results.push_back(earlier ? text_of(*earlier) : "<join failed>");
  co_return results;
}

TEST_P(DeviceWorker, AWaitingProgramHoldsBackTheReadBehindItUntilAnotherBatchNotifiesIt) {
  const Npu npu = open();
  const Bytes written = Bytes::of("sixteen bytes!!!");
  const Bytes read = Bytes::zeroed(16);
  // The buffer starts as zeros and the card's memory is written only by the second batch, so the
  // expected text appears only if this read really stayed behind the wait.
  Commands first = batch(execute(PertInst::with_len_3(kValue)), c::Read{0x1000, read.buffer()});
  // The write stands before the notification, so the bytes are in place when the waiting batch is
  // released to read them.
  Commands second = batch(c::Write{0x1000, written.buffer()}, execute(PertInst::with_len_6(device("npu0pe0"), kValue)));
  std::vector<Commands> others;
  others.push_back(std::move(second));
  EXPECT_EQ(block_on(while_one_waits(npu, std::move(first), std::move(others))),
            (std::vector<std::string>{"<ok>", "<ok>"}));
  EXPECT_EQ(read.text(), "sixteen bytes!!!");
}

TEST_P(DeviceWorker, TheFirstFailureEndsTheBatchWithoutAwaitingWhatFollows) {
  const Npu npu = open();
  // The third op waits for a notification that comes only after the batch has answered.
  Commands failing = batch(c::Write{0x2000, Bytes::of("done").buffer()}, c::Read{kOutside, Bytes::zeroed(16).buffer()},
                           execute(PertInst::with_len_3(kValue)));
  // The kinds word the same failure differently. Morvanth names the chip address, DRAM base plus
  // device address: 0xc000000000 + 0xc00000000 = 0xcc00000000.
  const std::string expected = GetParam() == NpuArch::Morvanth
                                   ? fmt::format("short read at {:#x}: 0 of 16 bytes", kBase + kOutside)
                                   : "Invalid DRAM address";
  EXPECT_EQ(text_of(block_on(npu.execute(std::move(failing)))), expected);
  // The write ahead of the failing read has taken effect and is not undone.
  EXPECT_EQ(devices_.tree().read_dram(0, kBase + 0x2000, 4), bytes_of("done"));
  // Sends the notification the abandoned third op was waiting for, and shows that the worker still
  // serves batches after a failure.
  EXPECT_EQ(text_of(block_on(npu.execute(batch(execute(PertInst::with_len_6(device("npu0pe0"), kValue)))))), "<ok>");
  EXPECT_EQ(text_of(block_on(npu.execute(Commands()))), "<ok>");
}

TEST_P(DeviceWorker, ScatteredTransfersAndPeerCopiesMoveRealBytes) {
  const Npu npu = open();
  const Bytes first = Bytes::of("first piece");
  const Bytes second = Bytes::of("and the second");
  // The null owner means the buffer does not keep the memory alive, so the vectors must outlive
  // the batch; they do, because block_on returns only after the batch has answered.
  hal2::IoBuffer pieces({{first.data->data(), 11}, {second.data->data(), 14}}, {11, 14}, nullptr);
  const Bytes back_first = Bytes::zeroed(11);
  const Bytes back_second = Bytes::zeroed(14);
  // The segments start with length 0 and room for 11 and 14 bytes, to be filled by the read.
  hal2::IoBuffer back({{back_first.data->data(), 0}, {back_second.data->data(), 0}}, {11, 14}, nullptr);
  // The addresses descend, so pieces laid one behind the other from the first address would be
  // caught. The copy takes its 14 bytes from 0x100, where the scattered write of the same batch
  // has just put the second piece, and so depends on the commands running in order.
  Commands transfers =
      batch(c::ScatterWrite{std::move(pieces), {0x300, 0x100}}, c::ScatterRead{std::move(back), {0x300, 0x100}},
            c::Copy{0x100, device("npu1pe0"), 0x5000, 14});
  EXPECT_EQ(text_of(block_on(npu.execute(std::move(transfers)))), "<ok>");
  EXPECT_EQ(back_first.text(), "first piece");
  EXPECT_EQ(back_second.text(), "and the second");
  EXPECT_EQ(devices_.tree().read_dram(1, kBase + 0x5000, 14), bytes_of("and the second"));

  // The missing peer belongs to the second command, yet the write before it must not run: the
  // peers of a batch are looked up before its first command starts.
  Commands unknown_peer = batch(c::Write{0x7000, Bytes::of("zz").buffer()}, c::Copy{0, device("npu5pe0"), 0, 8});
  EXPECT_EQ(text_of(block_on(npu.execute(std::move(unknown_peer)))), "invalid peer: peer not found");
  EXPECT_EQ(devices_.tree().read_dram(0, kBase + 0x7000, 2), bytes_of(std::string(2, '\0'))) << "nothing ran";
  // A scattered transfer of no pieces moves nothing and succeeds, alone in its batch too.
  EXPECT_EQ(text_of(block_on(npu.execute(batch(c::ScatterWrite{hal2::IoBuffer({}, {}, nullptr), {}})))), "<ok>");
  EXPECT_EQ(text_of(block_on(npu.execute(batch(c::ScatterRead{hal2::IoBuffer({}, {}, nullptr), {}})))), "<ok>");
  // One segment of 8 bytes against two addresses: the counts must match, and the command is
  // refused rather than split.
  Commands uneven = batch(c::ScatterRead{Bytes::zeroed(8).buffer(), {0x100, 0x200}});
  EXPECT_EQ(text_of(block_on(npu.execute(std::move(uneven)))),
            "a scattered transfer of 1 segments needs as many device addresses, not 2");
}

// An address whose sum with the DRAM base passes the top of the address space names none of
// the device's memory: the command is refused, not wrapped round onto the memory below.
TEST_P(DeviceWorker, AddressesPastTheTopOfTheAddressSpaceAreRefused) {
  const Npu npu = open();
  // Unsigned arithmetic gives 0xffffff4000000100. Adding the base of 0xc000000000 makes 2^64 +
  // 0x100, which cut to 64 bits would be chip address 0x100.
  const uint64_t wrapping = 0 - kBase + 0x100;
  const std::string refusal =
      "device address 0xffffff4000000100 above the DRAM base 0xc000000000 lies past the end of the address space";
  std::vector<Commands> batches;
  batches.push_back(batch(c::Write{wrapping, Bytes::of("zz").buffer()}));
  batches.push_back(batch(c::Read{wrapping, Bytes::zeroed(2).buffer()}));
  batches.push_back(batch(c::ScatterWrite{Bytes::of("zz").buffer(), {wrapping}}));
  batches.push_back(batch(c::ScatterRead{Bytes::zeroed(2).buffer(), {wrapping}}));
  batches.push_back(batch(c::Copy{wrapping, device("npu1pe0"), 0, 2}));
  for (Commands& commands : batches) {
    // Formatted first, because execute takes the commands over and the failure message needs them
    // afterwards.
    const std::string shown = fmt::format("{}", commands);
    EXPECT_EQ(text_of(block_on(npu.execute(std::move(commands)))), refusal) << shown;
  }
  // Chip address 0x100 is where a wrapped write would have landed.
  EXPECT_EQ(devices_.tree().read_dram(0, 0x100, 2), bytes_of(std::string(2, '\0')));
}

TEST_P(DeviceWorker, OpenFailuresReachTheOpener) {
  // The emulated tree has two chips, so there is no chip 5 to open.
  EXPECT_EQ(text_of(Npu::spawn(device("npu5pe0"), {})),
            GetParam() == NpuArch::Morvanth
                ? fmt::format("Failed to open \"{}\": No such file or directory (os error 2)",
                              (devices_.tree().mrvt() / "npu5dmar").string())
                : "No device");
  ::setenv("NPU_ARCH", "gpu", 1);
  // The architecture is read again at each spawn, so a change made after the fixture was built
  // takes effect. The fixture's destructor removes the variable, which keeps the bad value from
  // later tests.
  EXPECT_EQ(text_of(Npu::spawn(device("npu0pe0"), {})), "invalid NPU_ARCH: \"gpu\".");
}

class DeviceWorkerWithLongAwaits : public DeviceWorker {
 protected:
  // Five seconds leave room for the 50 ms pause and the other batches, so the first await is still
  // running when its notification comes.
  DeviceWorkerWithLongAwaits() : DeviceWorker({"--await-timeout-ms", "5000"}) {}
};

TEST_P(DeviceWorkerWithLongAwaits, EachReplyComesWhenItsOwnProgramEndsWhateverStillRunsBeforeIt) {
  const Npu npu = open();
  constexpr uint64_t kOther = 0x40'0000'0456;
  const Bytes read = Bytes::zeroed(5);
  // While the await runs, a batch whose programs end at once answers, the failing one with its
  // own status; only then does the await get its notification.
  std::vector<Commands> others;
  others.push_back(batch(c::Write{0x3000, Bytes::of("early").buffer()},
                         execute(PertInst::with_len_6(device("npu0pe0"), kOther)), c::Read{0x3000, read.buffer()}));
  // The batch before has already sent kOther, so this await ends at once: a notification that
  // arrives early is kept for the program that waits later. The second program then fails on its
  // address.
  others.push_back(batch(execute(PertInst::with_len_3(kOther)), execute(PertInst::with_len_10(kOutside, 64))));
  others.push_back(batch(execute(PertInst::with_len_6(device("npu0pe0"), kValue))));
  const std::vector<std::string> results =
      block_on(while_one_waits(npu, batch(execute(PertInst::with_len_3(kValue))), std::move(others)));
  // Results 0 to 2 are those of the other batches in the order sent, and result 3 is that of the
  // waiting one.
  EXPECT_EQ(results[0], "<ok>");
  EXPECT_EQ(results[1], "Invalid DRAM address");
  EXPECT_EQ(results[2], "<ok>");
  EXPECT_EQ(results[3], "<ok>") << "the await got its notification in time";
  EXPECT_EQ(read.text(), "early");
}

class DeviceWorkerWithShortAwaits : public DeviceWorker {
 protected:
  // With 300 ms, an await that never gets its notification ends soon on the card.
  DeviceWorkerWithShortAwaits() : DeviceWorker({"--await-timeout-ms", "300"}) {}
};

TEST_P(DeviceWorkerWithShortAwaits, TheDeviceIsClosedWhateverFailedAndNothingStaysOpen) {
  // The number before the colon picks the message that fails, counted from the first open; here it
  // is the deinit sent when the handle is dropped.
  devices_.tree().configure({"--await-timeout-ms", "300", "--ipc-status", "2:12"});
  // Held in an optional so that the test chooses the moment at which the device closes.
  std::optional<Npu> npu(open());  // message 1: init
  npu.reset();                     // message 2: the deinit fails; the device is closed all the same
  // Taken after one full open and close, so descriptors the process keeps from its first use
  // onwards are part of the baseline.
  const size_t closed = open_descriptors();
  npu.emplace(open());  // message 3
  npu.reset();          // message 4
  EXPECT_EQ(open_descriptors(), closed);

  // The message count runs on over both devices: four are used up, so the fifth is the
  // initialisation of the next open.
  devices_.tree().configure({"--await-timeout-ms", "300", "--ipc-status", "5:12"});
  EXPECT_EQ(text_of(Npu::spawn(device("npu0pe0"), {device("npu0pe0"), device("npu1pe0")})), "NPU wait failed");
  EXPECT_EQ(open_descriptors(), closed) << "a failed initialisation closes the device";
}

TEST_P(DeviceWorkerWithShortAwaits, DroppingTheHandleCancelsWhatStillRunsAndClosesTheDevice) {
  std::optional<Npu> npu(open());
  base::async::JoinHandle<base::Result<void, DeviceError>> waiting =
      base::async::spawn(base::async::shared_runtime(), npu->execute(batch(execute(PertInst::with_len_3(kValue)))));
  // Gives the program time to start on the card, so that dropping the handle meets a batch that is
  // really running.
  std::this_thread::sleep_for(50ms);
  npu.reset();
  base::async::JoinResult<base::Result<void, DeviceError>> result = block_on(waiting.join());
  // The join itself succeeds: the task ran to its end and returned an error, so a caller still
  // waiting gets an answer and does not hang.
  ASSERT_TRUE(result);
  EXPECT_EQ(text_of(*result), "Failed to await result from thread, RecvError(())");
  // Opening the device again and writing to it shows that the cancelled program left it usable.
  npu.emplace(open());
  EXPECT_EQ(text_of(block_on(npu->execute(batch(c::Write{0, Bytes::of("x").buffer()})))), "<ok>");
}

const auto kKinds = ::testing::Values(NpuArch::Morvanth, NpuArch::Ziv);
// The name becomes part of the test's name, so it must be unique for each kind and hold only
// characters gtest accepts.
std::string kind_name(const ::testing::TestParamInfo<NpuArch>& info) { return fmt::format("{:?}", info.param); }
INSTANTIATE_TEST_SUITE_P(Kinds, DeviceWorker, kKinds, kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, DeviceWorkerWithLongAwaits, kKinds, kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, DeviceWorkerWithShortAwaits, kKinds, kind_name);

TEST(MeshNeighbours, OneDevicePerOtherChipAndTheOwnChipsDevicesAtOtherPes) {
  const std::vector<DeviceId> mesh{device("npu0pe0"), device("npu0pe1"), device("npu1pe0"),
                                   device("npu1pe1"), device("npu2pe0"), device("npu0pe0-1")};
  // Chip 1 is already represented by npu1pe0, so npu1pe1 is left out. On the own chip, npu0pe1 is
  // kept, while the device itself and npu0pe0-1 appear in neither list.
  EXPECT_EQ(mesh_neighbours(device("npu0pe0"), mesh),
            (MeshNeighbours{{device("npu1pe0"), device("npu2pe0")}, {device("npu0pe1")}}));
  EXPECT_EQ(mesh_neighbours(device("npu0pe0"), {}), MeshNeighbours{});
}

// Run in a child whose library path has no native library, beside an empty device root.
TEST(NoDevice, DISABLED_Child) {
  const base::Result<Npu, DeviceError> npu = Npu::spawn(device("npu0pe0"), {});
  ASSERT_FALSE(npu);
  const std::string root = std::getenv("VELMORA_DEVICE_ROOT");
  EXPECT_EQ(text_of(npu), fmt::format("failed to open any NPU: \n"
                                      "- Morvanth: Failed to open \"{}/mrvt/npu0dmar\": No such file or directory (os "
                                      "error 2)\n"
                                      "- Ziv (internal): You can ignore this if you are not in VelmoraAI\n",
                                      root));
  // The text shown for Ziv is a fixed hint; the reason its library did not load is found only in
  // the recorded attempt.
  const auto& attempts = std::get<hal2::hal_error::OpenAttempt>(std::get<device_error::Npu>(npu.error()).error);
  // An assertion rather than an expectation, as the next check indexes the second attempt.
  ASSERT_EQ(attempts.errors.attempts.size(), 2u);
  EXPECT_EQ(attempts.errors.attempts[1].message,
            "libmorvanth.so: cannot open shared object file: No such file or directory");
}

TEST(NoDevice, WithoutTreeAndLibraryEveryKindFails) {
  const base::testing::TempDir root("velmora-no-tree");
  // The child needs an environment and library path of its own. The DISABLED_ prefix keeps its
  // test out of ordinary runs, where devices may be present.
  const hal2::testing::ProcessResult child = hal2::testing::run_test_in_child(
      "NoDevice.DISABLED_Child", "", {{"VELMORA_DEVICE_ROOT", root.path().string()}, {"NPU_ARCH", ""}});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // A filter that matches no test can also exit with 0, so the output must show that one test ran.
  EXPECT_NE(child.output.find("1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace device_runtime::test
