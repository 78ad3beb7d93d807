// The emulated tree under io_uring as the device layer drives it: transfers on channel files,
// program messages into the IPC FIFO and completions out of the ".done" FIFO, hard-linked
// into one chain on a ring with kernel-side submission polling.
#include <liburing.h>

#include <cerrno>

#include "npu-emulator/ipc_server.h"
#include "npu-emulator/kernel_driver.h"
#include "npu-emulator/test_kernels.h"
#include "support.h"

namespace npu_emulator::test {
namespace {

// Entries pile up in chain_ through read() and write(), and nothing reaches the kernel until
// run_chain(). An entry holds just the pointer it was given, so the caller's buffers have to
// outlive that call. Copying is off because the destructor tears down the one ring the object
// owns.
class Ring {
 public:
  Ring() {
    io_uring_params params{};
    params.flags = IORING_SETUP_SQPOLL;
    params.sq_thread_idle = 1000;
    // liburing hands back a negated errno and leaves errno alone, hence the comparison with
    // -EPERM. Other errors skip the fallback and throw below; the destructor does not run then, so
    // a ring that was never set up is not torn down.
    int error = io_uring_queue_init_params(64, &ring_, &params);
    if (error == -EPERM) {
      // Kernels before 5.11 keep submission polling to privileged processes.
      sqpoll_ = false;
      error = io_uring_queue_init(64, &ring_, 0);
    }
    if (error != 0) throw std::runtime_error("io_uring_queue_init failed");
  }
  ~Ring() { io_uring_queue_exit(&ring_); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool sqpoll() const { return sqpoll_; }

  void read(int fd, void* data, unsigned length, uint64_t offset) {
    io_uring_prep_read(add(), fd, data, length, offset);
  }
  void write(int fd, const void* data, unsigned length, uint64_t offset) {
    io_uring_prep_write(add(), fd, data, length, offset);
  }

  // Submits the entries added since the last call, each hard-linked to the next, and gives
  // (entry number, result) of every completion in the order they arrived.
  std::vector<std::pair<uint64_t, int>> run_chain() {
    for (size_t i = 0; i < chain_.size(); ++i) {
      // The number and the flag go on after the prep calls, which fill in the whole entry and
      // would wipe a flag set earlier.
      io_uring_sqe_set_data64(chain_[i], i);
      // A hard link starts the next entry when this one has completed, even if it failed or came
      // up short; a plain link would cancel the rest. The last entry stays unlinked and closes the
      // chain.
      if (i + 1 < chain_.size()) chain_[i]->flags |= IOSQE_IO_HARDLINK;
    }
    const size_t count = chain_.size();
    // The kernel may reuse the entry slots once they are submitted, so the pointers are dropped
    // here and the next chain numbers from 0 again.
    chain_.clear();
    if (io_uring_submit(&ring_) != static_cast<int>(count)) throw std::runtime_error("io_uring_submit failed");
    std::vector<std::pair<uint64_t, int>> completions;
    for (size_t i = 0; i < count; ++i) {
      io_uring_cqe* cqe = nullptr;
      if (io_uring_wait_cqe(&ring_, &cqe) != 0) throw std::runtime_error("io_uring_wait_cqe failed");
      // Number and result are copied out before io_uring_cqe_seen() gives the slot back to the
      // kernel.
      completions.emplace_back(io_uring_cqe_get_data64(cqe), cqe->res);
      io_uring_cqe_seen(&ring_, cqe);
    }
    return completions;
  }

 private:
  io_uring_sqe* add() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    // The ring has 64 entries, and a null entry means that they are taken; add() does not submit
    // to make room.
    if (sqe == nullptr) throw std::runtime_error("submission queue full");
    chain_.push_back(sqe);
    return sqe;
  }

  io_uring ring_{};
  bool sqpoll_ = true;
  std::vector<io_uring_sqe*> chain_;
};

using Completions = std::vector<std::pair<uint64_t, int>>;

// Claims the device before opening its FIFO, in one expression that the fixture can use in its
// initializer list.
int claimed_ipc(EmulatedTree& tree, std::string_view device) {
  tree.claim(device);
  return tree.open(std::string(device));
}

class IpcChain : public ::testing::Test {
 protected:
  IpcChain() : ipc_(claimed_ipc(tree_, "npu0pe0")), done_(tree_.open("npu0pe0.done")) {
    if (!ring_.sqpoll()) GTEST_LOG_(INFO) << "submission polling is not permitted here; the ring runs without it";
    // This init takes number 0 on the FIFO, so a test's own messages count from 1. It names
    // npu1pe0 as a peer.
    EXPECT_EQ(exchange(init("npu0pe0", {device("npu1pe0")})).status, 0u);
  }

  // One message and its completion, chained.
  Completion exchange(PertStmt stmt) {
    const std::vector<uint8_t> bytes = message(std::move(stmt));
    Completion completion;
    ring_.write(ipc_, bytes.data(), static_cast<unsigned>(bytes.size()), 0);
    ring_.read(done_, &completion, sizeof completion, 0);
    // The read is linked behind the write, so the results have a fixed order: entry 0 gives the
    // message size, entry 1 the 8 bytes of one completion. Both buffers are locals that live until
    // the chain has been reaped.
    EXPECT_EQ(ring_.run_chain(), (Completions{{0, static_cast<int>(bytes.size())}, {1, 8}}));
    return completion;
  }

  // Declared first because the initializers of ipc_ and done_ open files of this tree; the ring is
  // also torn down before it.
  EmulatedTree tree_;
  Ring ring_;
  int ipc_;
  int done_;
};

// Upload, program, completion and download go out in a single submission. Channel offsets are chip
// addresses while the program uses addresses relative to the device, so the 16 bytes written at
// kWindowBase + 0x100 are the kernel's operand at 0x100.
TEST_F(IpcChain, WriteDoorbellCompletionReadRunInOrder) {
  const std::vector<uint8_t> a = floats({1.5f, -2.0f, 0.25f, 8.0f});
  tree_.write_dram(0, kWindowBase + 0x200, floats({2.25f, 0.5f, 0.25f, -8.0f}));
  // The kernel sleeps first: a read that did not wait for the program would find nothing.
  const std::vector<uint8_t> kernel = KernelBuilder()
                                          .add(KernelOp::Sleep, {20'000})
                                          .add(KernelOp::AddF32, {table_entry(0), table_entry(1), table_entry(2), 4})
                                          .bytes();
  tree_.write_dram(0, kWindowBase + 0x10000, kernel);
  const std::vector<uint8_t> program =
      message(seq({PertInst::with_len_0(0x10000, 0, static_cast<uint32_t>(kernel.size())),
                   PertInst::with_len_2(0, 0, 0, 0, *pert_ipc::PertValue::slice({0x300, 0x100, 0x200}))}));

  std::vector<uint8_t> sum(16);
  Completion completion;
  ring_.write(tree_.open("npu0ch4"), a.data(), 16, kWindowBase + 0x100);
  ring_.write(ipc_, program.data(), static_cast<unsigned>(program.size()), 0);
  ring_.read(done_, &completion, sizeof completion, 0);
  ring_.read(tree_.open("npu0ch0"), sum.data(), 16, kWindowBase + 0x300);
  EXPECT_EQ(ring_.run_chain(), (Completions{{0, 16}, {1, static_cast<int>(program.size())}, {2, 8}, {3, 16}}));
  EXPECT_EQ(completion.status, 0u);
  EXPECT_EQ(completion.sequence, 1u) << "the init was message 0";
  // Element by element: 1.5 + 2.25 = 3.75, -2 + 0.5 = -1.5, 0.25 + 0.25 = 0.5 and 8 - 8 = 0. The
  // table's first entry, 0x300, is the destination.
  EXPECT_EQ(sum, floats({3.75f, -1.5f, 0.5f, 0.0f}));
}

TEST_F(IpcChain, CompletionsComeAsProgramsEndAndCarryTheirMessagesNumbers) {
  using pert_ipc::PertMessageKind;
  // Message 1 waits for message 3 (which asks for no reply); message 2 ends first.
  const std::vector<uint8_t> first = message(PertInst::with_len_3(kValue));
  const std::vector<uint8_t> second = message(seq({}));
  const std::vector<uint8_t> third =
      message(PertInst::with_len_6(device("npu0pe0"), kValue), PertMessageKind::FromHostNoReply);
  ASSERT_EQ(emulated_ioctl(ipc_, driver::kNextMessageNumber, nullptr).value(), 1) << "the init was message 0";
  for (const auto* bytes : {&first, &second}) {
    ASSERT_EQ(::write(ipc_, bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
  }
  Completion completions[2];
  ASSERT_EQ(::read(done_, &completions[0], 8), 8);
  EXPECT_EQ(completions[0].sequence, 2u) << "not held behind the await before it";
  EXPECT_EQ(completions[0].status, 0u);
  // Written after message 2 has been answered, so message 1 was still waiting when that answer
  // came. This notify is what lets it end.
  ASSERT_EQ(::write(ipc_, third.data(), third.size()), static_cast<ssize_t>(third.size()));
  ASSERT_EQ(::read(done_, &completions[1], 8), 8);
  EXPECT_EQ(completions[1].sequence, 1u);
  EXPECT_EQ(completions[1].status, 0u);
  // Messages 0 to 3 have been taken, so one that asks for no reply still uses up a number.
  EXPECT_EQ(emulated_ioctl(ipc_, driver::kNextMessageNumber, nullptr).value(), 4);
  EXPECT_EQ(emulated_ioctl(done_, driver::kNextMessageNumber, nullptr).error(), ENOTTY);

  const std::vector<uint8_t> failing = KernelBuilder().add(KernelOp::Fail, {27}).bytes();
  tree_.write_dram(0, kWindowBase + 0x10000, failing);
  // A completion left in the FIFO by message 3 would be read here in place of the failing
  // kernel's.
  EXPECT_EQ(exchange(seq({PertInst::with_len_0(0x10000, 0, static_cast<uint32_t>(failing.size())),
                          PertInst::with_len_2(0, 0, 0, 0, *pert_ipc::PertValue::slice({}))}))
                .status,
            static_cast<uint32_t>(PertStatus::WriteToDramFailed));
}

TEST_F(IpcChain, MessagesAreFramedAcrossReadsAndBrokenFramingIsAnswered) {
  std::vector<PertStmt> many;
  for (int i = 0; i < 20'000; ++i) many.push_back(PertStmt::inst(pert_ipc::inst::Sleep{0}));
  EXPECT_EQ(exchange(seq(std::move(many))).status, 0u);

  // A size field beyond any message: the buffered bytes are answered as one failed message.
  const uint8_t broken[7] = {0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  // Seven bytes are a header with no body behind it.
  ASSERT_EQ(::write(ipc_, broken, sizeof broken), 7);
  Completion completion;
  ASSERT_EQ(::read(done_, &completion, sizeof completion), 8);
  EXPECT_EQ(completion.status, static_cast<uint32_t>(PertStatus::ParseFailed));
  EXPECT_EQ(exchange(seq({})).status, 0u) << "the stream reads on after it";
}

TEST_F(IpcChain, PeerReadLandsInThePeerChipsDram) {
  driver::DmarGroupRequest group{};
  group.file_id = 0;
  group.count = 1;
  group.members[0] = {1, 1, 0, 0};
  // The request goes in by pointer and the member's dram_addr is read from it below, so this call
  // has to come before the transfer.
  ASSERT_EQ(emulated_ioctl(tree_.open("npu0dmar"), driver::kSetDmarGroup, &group).value(), 0);
  const std::vector<uint8_t> data = floats({1.0f, 2.0f, 3.0f, 4.0f});
  tree_.write_dram(0, kWindowBase + 0x1000, data);

  // Read from chip 0's remote window into the peer's DRAM address: no host memory involved.
  void* peer_dram = reinterpret_cast<void*>(group.members[0].dram_addr + 0x2000);
  ring_.read(tree_.open("npu0ch2r"), peer_dram, 16, kWindowBase + 0x1000);
  EXPECT_EQ(ring_.run_chain(), (Completions{{0, 16}}));
  EXPECT_EQ(tree_.read_dram(1, kWindowBase + 0x2000, 16), data);
  // The same offset on chip 0 is still zero, which shows that the data went to the peer and not
  // back into the chip it was read from.
  EXPECT_EQ(tree_.read_dram(0, kWindowBase + 0x2000, 16), std::vector<uint8_t>(16, 0));
}

}  // namespace
}  // namespace npu_emulator::test
