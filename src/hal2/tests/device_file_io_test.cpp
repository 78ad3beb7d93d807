// Device-file transfers over io_uring: the entries the builders prepare, linked batches run
// for real on regular files and FIFOs, results in batch order, short and failed transfers,
// transfers larger than one kernel operation, and the lifetime of files and buffers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "hal2/io/device_file_driver.h"
#include "io_support.h"

namespace hal2::test {
namespace {

using namespace std::chrono_literals;

// Throws std::bad_variant_access when operation i is not a transfer. The reference is into an
// object the batch owns, so it must not outlive the batch.
const TransferOp& op_at(const OpBatch& batch, size_t i) {
  return *std::get<std::unique_ptr<TransferOp>>(batch.ops()[i]);
}

// Length and capacity are kept apart: the iovecs carry `lengths`, the capacities come from the
// vectors' sizes, so three vectors of 8 with {1, 2, 3} give lengths 1, 2, 3 and capacities 8, 8,
// 8. `lengths` needs an entry for each vector, as the index is not checked.
IoBuffer segments_of(std::vector<std::vector<std::byte>>& storage, std::vector<size_t> lengths) {
  std::vector<iovec> segments;
  std::vector<size_t> capacities;
  for (std::vector<std::byte>& bytes : storage) {
    segments.push_back({bytes.data(), lengths[segments.size()]});
    capacities.push_back(bytes.size());
  }
  // No owner is handed over: the vectors in `storage` have to outlive the buffer and any transfer
  // that uses it.
  return IoBuffer(std::move(segments), std::move(capacities), nullptr);
}

std::string error_text(const OpResult& result) { return result ? "<ok>" : fmt::format("{}", result.error()); }

class DeviceFileIo : public ::testing::Test {
 protected:
  TempDir dir_;
  std::unique_ptr<Ring> ring_ = small_ring();
};

TEST_F(DeviceFileIo, PositionedTransfersAreOneEntryWhateverTheSegments) {
  DeviceFile file = open_file(dir_.path() / "dram");
  std::vector<std::vector<std::byte>> one(1, std::vector<std::byte>(4096));
  const OpBatch read = DeviceFileDriver::read_at(file, segments_of(one, {0}), 0x1000);
  std::vector<std::vector<std::byte>> three(3, std::vector<std::byte>(8));
  const OpBatch readv = DeviceFileDriver::read_at(file, segments_of(three, {1, 2, 3}), 0x2000);
  const OpBatch empty = DeviceFileDriver::write_at(file, IoBuffer({}, {}, nullptr), 0);
  std::vector<std::vector<std::byte>> partial(1, std::vector<std::byte>(8));
  const OpBatch write = DeviceFileDriver::write_at(file, segments_of(partial, {5}), 0x30);
  // A read goes by capacity (length 0 still asks for 4096 bytes), a write by length (5 of 8). One
  // segment makes a plain READ or WRITE, whose len counts bytes; several, or none, make a vectored
  // entry, whose len counts segments.
  const struct {
    const OpBatch& batch;
    unsigned opcode;
    uint64_t off;
    unsigned len;
  } cases[] = {
      {read, IORING_OP_READ, 0x1000, 4096},
      {readv, IORING_OP_READV, 0x2000, 3},
      {empty, IORING_OP_WRITEV, 0, 0},
      {write, IORING_OP_WRITE, 0x30, 5},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.batch.size(), 1u);
    const io_uring_sqe& entry = op_at(c.batch, 0).entry();
    EXPECT_EQ(entry.opcode, c.opcode);
    EXPECT_EQ(entry.off, c.off);
    EXPECT_EQ(entry.len, c.len);
    EXPECT_EQ(entry.fd, file.fd());
    EXPECT_EQ(entry.flags, 0);
  }
  // The entry points at the iovec array inside the operation's own buffer, so that array must stay
  // where it is until the transfer completes.
  EXPECT_EQ(op_at(readv, 0).entry().addr, reinterpret_cast<uint64_t>(op_at(readv, 0).buffer().segments().data()));
  EXPECT_EQ(op_at(readv, 0).buffer().total_length(), 24u) << "a read offers every segment's capacity";
}

TEST_F(DeviceFileIo, ChainHardLinksOnlyTheJoints) {
  DeviceFile file = open_file(dir_.path() / "dram");
  const auto one = [&] { return DeviceFileDriver::write_at(file, IoBuffer::zeroed(1), 0); };
  OpBatch a = one();
  // push_back adds an operation without a link, so `a` holds two independent ones.
  a.push_back(std::move(one().ops().front()));
  OpBatch ab = OpBatch::chain(std::move(a), one());
  const auto flags = [](const OpBatch& batch) {
    std::vector<int> linked;
    for (size_t i = 0; i < batch.size(); ++i)
      linked.push_back((op_at(batch, i).entry().flags & IOSQE_IO_HARDLINK) != 0);
    return linked;
  };
  // The flag ties an entry to the one after it. Chaining marks just the last entry of the left
  // batch: the first entry of `a` stays free, its second is tied to the one appended.
  EXPECT_EQ(flags(ab), (std::vector<int>{0, 1, 0}));
  const OpBatch abc = OpBatch::chain(std::move(ab), one());
  EXPECT_EQ(flags(abc), (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(flags(OpBatch::chain(OpBatch(), one())), (std::vector<int>{0}));
}

TEST_F(DeviceFileIo, ScatteredTransferIsOneDriverCommand) {
  DeviceFile file = open_file(dir_.path() / "ch4");
  std::vector<std::vector<std::byte>> storage{std::vector<std::byte>(16), std::vector<std::byte>(32)};
  const uint64_t addresses[] = {0xC000000100, 0xC000000200};
  const OpBatch write = DeviceFileDriver::write_scattered(file, segments_of(storage, {10, 20}), addresses);
  const OpBatch read = DeviceFileDriver::read_scattered(file, segments_of(storage, {0, 0}), addresses);
  const auto host = [&](size_t i) { return reinterpret_cast<uint64_t>(storage[i].data()); };
  // A triple is source, destination, length, so host and device addresses change places between
  // write and read. The write carries the lengths 10 and 20, the read the capacities 16 and 32.
  const struct {
    const OpBatch& batch;
    uint32_t cmd_op;
    std::vector<TransferTriple> triples;
  } cases[] = {
      {write, 1, {{host(0), addresses[0], 10}, {host(1), addresses[1], 20}}},
      {read, 0, {{addresses[0], host(0), 16}, {addresses[1], host(1), 32}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.batch.size(), 1u);
    const TransferOp& op = op_at(c.batch, 0);
    EXPECT_EQ(op.entry().opcode, IORING_OP_URING_CMD);
    EXPECT_EQ(op.entry().cmd_op, c.cmd_op);
    // The entry's len stays 0; addr3 holds the number of triples and __pad2[0] the address of the
    // operation's own array, which therefore must outlive the command.
    EXPECT_EQ(op.entry().len, 0u);
    EXPECT_EQ(op.entry().addr3, 2u);
    EXPECT_EQ(op.entry().__pad2[0], reinterpret_cast<uint64_t>(op.triples().data()));
    EXPECT_EQ(op.triples(), c.triples);
  }
}

TEST_F(DeviceFileIo, LinkedBatchRunsInOrderAndGivesResultsInOrder) {
  DeviceFile file = open_file(dir_.path() / "dram");
  auto first = std::make_shared<std::vector<std::byte>>(bytes_of("hello, "));
  auto second = std::make_shared<std::vector<std::byte>>(bytes_of("device"));
  // The owner keeps `first` alive; `second` is held by this function, which waits for the run.
  IoBuffer two({{first->data(), first->size()}, {second->data(), second->size()}}, {first->size(), second->size()},
               first);
  // The link makes the read wait for the write; unlinked, io_uring may run them in any order.
  OpBatch batch = OpBatch::chain(DeviceFileDriver::write_at(file, std::move(two), 0x10),
                                 DeviceFileDriver::read_at(file, IoBuffer::zeroed(13), 0x10));
  std::vector<OpResult> results = ring_->run(run_batch(std::move(batch)));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << error_text(results[0]);
  ASSERT_TRUE(results[1]) << error_text(results[1]);
  EXPECT_EQ(results[0]->total_length(), 13u);
  EXPECT_EQ(text_of(results[1]->segments()[0].iov_base, 13), "hello, device");
}

TEST_F(DeviceFileIo, ShortAndFailedTransfersAreErrorsAndTheLinkHolds) {
  DeviceFile file = open_file(dir_.path() / "dram");
  // 100 bytes against the 4096 asked for below make the read short. The write at 200 must come
  // after it, or the read would find 204 bytes.
  ASSERT_EQ(::pwrite(file.fd(), std::string(100, 'x').data(), 100, 0), 100);
  const int read_only = ::open((dir_.path() / "dram").c_str(), O_RDONLY | O_CLOEXEC);
  DeviceFile refusing(read_only, "dram", kKernelDeviceOps, &kernel_ioctl);
  OpBatch batch = DeviceFileDriver::read_at(file, IoBuffer::zeroed(4096), 0);
  batch = OpBatch::chain(std::move(batch), DeviceFileDriver::write_at(refusing, IoBuffer::zeroed(4), 0));
  batch =
      OpBatch::chain(std::move(batch), DeviceFileDriver::write_at(file, IoBuffer::from_bytes(bytes_of("tail")), 200));
  std::vector<OpResult> results = ring_->run(run_batch(std::move(batch)));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(error_text(results[0]), "short read at 0x0: 100 of 4096 bytes");
  // The error carries the buffer back, with its lengths cut to the 100 bytes that arrived.
  const auto& short_read = std::get<hal_error::Buf>(results[0].error());
  EXPECT_EQ(short_read.error.kind(), base::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.buffer.total_length(), 100u) << "the bytes read show in the lengths";
  EXPECT_EQ(error_text(results[1]), "Bad file descriptor (os error 9)");
  // With a plain IOSQE_IO_LINK the short read would have cancelled the rest of the chain.
  EXPECT_TRUE(results[2]) << "a hard link runs on after a failure";
  char tail[4];
  ASSERT_EQ(::pread(file.fd(), tail, 4, 200), 4);
  EXPECT_EQ(text_of(tail, 4), "tail");
}

// A run ends once its task has: the driver that reaps completions stops with it, also when
// its last wake-up was already on its way as the task ended (thousands of runs back to back,
// each a linked chain whose completions come apart), and when the task failed before the
// driver had started.
TEST_F(DeviceFileIo, EveryRunEndsWithItsTask) {
  // The co_return is never reached but makes the lambda a coroutine; without it the exception
  // would come from the call itself and not from inside the run.
  const auto fails_at_once = []() -> Task<int> {
    throw std::runtime_error("failed at once");
    co_return 0;
  };
  EXPECT_THROW(ring_->run(fails_at_once()), std::runtime_error);
  DeviceFile file = open_file(dir_.path() / "dram");
  const int read_only = ::open((dir_.path() / "dram").c_str(), O_RDONLY | O_CLOEXEC);
  DeviceFile refusing(read_only, "dram", kKernelDeviceOps, &kernel_ioctl);
  // The middle write is refused each time, so the chain has a failure among its completions; of
  // the results, only the last is checked for success. A run that missed its final wake-up would
  // hang here. Offsets wrap at 64, which keeps the file small.
  for (int i = 0; i < 3000; ++i) {
    OpBatch batch = DeviceFileDriver::write_at(file, IoBuffer::from_bytes(bytes_of("z")), i % 64);
    batch = OpBatch::chain(std::move(batch), DeviceFileDriver::write_at(refusing, IoBuffer::zeroed(1), 0));
    batch = OpBatch::chain(std::move(batch), DeviceFileDriver::read_at(file, IoBuffer::zeroed(1), i % 64));
    std::vector<OpResult> results = ring_->run(run_batch(std::move(batch)));
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[2]) << error_text(results[2]) << " at run " << i;
  }
}

TEST_F(DeviceFileIo, TransfersBeyondOneKernelOperationAreSplitInOrder) {
  DeviceFile file = open_file(dir_.path() / "dram");
  // Never submitted: only the pieces are looked at.
  const uint64_t huge = 5 * (uint64_t{1} << 30);
  const OpBatch split = DeviceFileDriver::write_at(file, IoBuffer::view(reinterpret_cast<void*>(0x10000), huge), 0x100);
  ASSERT_EQ(split.size(), 3u);
  const uint64_t max = DeviceFileDriver::kMaxOpBytes;
  // Offsets and host addresses advance together by kMaxOpBytes, and the last piece takes what is
  // left. The first two are linked to their successors, so the pieces run in order.
  const uint64_t offsets[] = {0x100, 0x100 + max, 0x100 + 2 * max};
  const uint64_t lengths[] = {max, max, huge - 2 * max};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(op_at(split, i).entry().off, offsets[i]);
    EXPECT_EQ(op_at(split, i).entry().len, lengths[i]);
    EXPECT_EQ(op_at(split, i).entry().addr, 0x10000 + i * max);
    EXPECT_EQ((op_at(split, i).entry().flags & IOSQE_IO_HARDLINK) != 0, i < 2);
  }

  // 1100 segments of 3 bytes: two vectored writes, run for real and read back.
  std::vector<std::vector<std::byte>> storage(1100, bytes_of("abc"));
  std::vector<size_t> lengths_3(1100, 3);
  // The kernel takes at most 1024 iovecs in one operation, so 1100 become 1024 + 76, and the
  // second write starts at 7 + 3 * 1024 = 3079.
  OpBatch many = DeviceFileDriver::write_at(file, segments_of(storage, lengths_3), 7);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(op_at(many, 0).entry().len, 1024u);
  EXPECT_EQ(op_at(many, 1).entry().off, 7u + 3 * 1024);
  many = OpBatch::chain(std::move(many), DeviceFileDriver::read_at(file, IoBuffer::zeroed(3300), 7));
  std::vector<OpResult> results = ring_->run(run_batch(std::move(many)));
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[2]) << error_text(results[2]);
  std::string expected;
  for (int i = 0; i < 1100; ++i) expected += "abc";
  EXPECT_EQ(text_of(results[2]->segments()[0].iov_base, 3300), expected);
}

TEST_F(DeviceFileIo, BatchLargerThanTheRingRunsInOrder) {
  // 21 operations go through a ring of 8 entries, so they cannot all be queued at once. A kernel
  // link does not reach past one submission, so the order has to survive the seams between them.
  std::unique_ptr<Ring> tiny = small_ring(8);
  DeviceFile file = open_file(dir_.path() / "dram");
  OpBatch batch;
  for (int i = 0; i < 20; ++i) {
    const std::string byte(1, static_cast<char>('a' + i));
    batch = OpBatch::chain(std::move(batch), DeviceFileDriver::write_at(file, IoBuffer::from_bytes(bytes_of(byte)), i));
  }
  batch = OpBatch::chain(std::move(batch), DeviceFileDriver::read_at(file, IoBuffer::zeroed(20), 0));
  std::vector<OpResult> results = tiny->run(run_batch(std::move(batch)));
  ASSERT_EQ(results.size(), 21u);
  ASSERT_TRUE(results[20]) << error_text(results[20]);
  EXPECT_EQ(text_of(results[20]->segments()[0].iov_base, 20), "abcdefghijklmnopqrst");
}

TEST_F(DeviceFileIo, EmulatedScatterBecomesOnePositionedTransferPerEntry) {
  DeviceFile file = open_file(dir_.path() / "dram", /*emulated=*/true);
  // Addresses pair with segments by position, not by place in the file: AAAA goes to 0x40, BBBBBB
  // to 0x10. With a single segment the second address is left unused.
  const uint64_t addresses[] = {0x40, 0x10};
  OpBatch write = DeviceFileDriver::write_scattered(file, IoBuffer::from_bytes(bytes_of("first")),
                                                    addresses);  // one segment, one entry
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(op_at(write, 0).entry().opcode, IORING_OP_WRITE);
  EXPECT_EQ(op_at(write, 0).entry().off, 0x40u);
  auto a = bytes_of("AAAA");
  auto b = bytes_of("BBBBBB");
  OpBatch two =
      DeviceFileDriver::write_scattered(file, IoBuffer({{a.data(), 4}, {b.data(), 6}}, {4, 6}, nullptr), addresses);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(op_at(two, 0).entry().flags & IOSQE_IO_HARDLINK, 0);
  std::vector<std::byte> x(4), y(6);
  OpBatch batch = OpBatch::chain(
      std::move(two),
      DeviceFileDriver::read_scattered(file, IoBuffer({{x.data(), 0}, {y.data(), 0}}, {4, 6}, nullptr), addresses));
  std::vector<OpResult> results = ring_->run(run_batch(std::move(batch)));
  ASSERT_EQ(results.size(), 4u);
  for (const OpResult& result : results) EXPECT_TRUE(result) << error_text(result);
  EXPECT_EQ(text_of(x.data(), 4), "AAAA");
  EXPECT_EQ(text_of(y.data(), 6), "BBBBBB");
}

// Takes the file by value so that it can be moved into close. The log entry is made before the
// send, so whoever is woken by `done` finds it there. `log` is a reference and must outlive this
// coroutine.
Task<void> close_and_log(DeviceFile file, base::async::OneshotSender<bool> done, std::vector<std::string>& log) {
  const bool ok = (co_await DeviceFileDriver::close(std::move(file))).has_value();
  log.push_back(ok ? "closed" : "close failed");
  (void)std::move(done).send(ok);
}

// Starts a read of the FIFO and its close, then writes what the read waits for.
Task<void> read_while_closing(DeviceFile file, int write_end, std::vector<std::string>& log) {
  // Submitted before the close starts, so the read is in flight on an empty FIFO when the file is
  // being closed.
  Submission read = Submission::submit(DeviceFileDriver::read_at(file, IoBuffer::zeroed(4), 0));
  auto [closed, close_done] = base::async::oneshot<bool>();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Spawned and not awaited: the close waits for the read, and the read waits for the write
  // further down, so awaiting it here would never end.
  boost::asio::co_spawn(executor, close_and_log(std::move(file), std::move(closed), log), boost::asio::detached);
  // Gives a close that does not wait the time to log "closed" ahead of "written".
  co_await base::async::sleep_for(20ms);
  log.push_back("written");
  EXPECT_EQ(::write(write_end, "ping", 4), 4);
  std::optional<OpResult> result = co_await read.next();
  log.push_back(result && *result ? "read " + text_of(result->value().segments()[0].iov_base, 4) : "read failed");
  (void)co_await close_done.recv();
}

TEST_F(DeviceFileIo, CloseWaitsForTheOperationsInFlight) {
  DeviceFile fifo = open_file(dir_.path() / "ipc", false, /*fifo=*/true);
  // Opening a FIFO for writing alone blocks until a reader has it open, so the device file is
  // opened first.
  const int writer = ::open((dir_.path() / "ipc").c_str(), O_WRONLY | O_CLOEXEC);
  std::vector<std::string> log;
  ring_->run(read_while_closing(std::move(fifo), writer, log));
  ::close(writer);
  EXPECT_EQ(log, (std::vector<std::string>{"written", "read ping", "closed"}));
}

// Drops the submission of a read the FIFO cannot serve yet; whether the buffer was released
// before the write that completes the read.
Task<bool> drop_pending_read(DeviceFile& file, IoBuffer buffer, const std::weak_ptr<void>& owner, int write_end) {
  {
    Submission dropped = Submission::submit(DeviceFileDriver::read_at(file, std::move(buffer), 0));
  }
  co_await base::async::sleep_for(5ms);
  // A buffer gone at this point would leave the kernel writing into freed memory once the data
  // arrives.
  const bool early = owner.expired();
  EXPECT_EQ(::write(write_end, "late", 4), 4);
  // Nobody receives the result, so the release is polled for, at most 1000 times 1 ms; a buffer
  // that is never released then fails the caller's check and does not hang the test.
  for (int i = 0; i < 1000 && !owner.expired(); ++i) co_await base::async::sleep_for(1ms);
  co_return early;
}

TEST_F(DeviceFileIo, DroppedSubmissionKeepsItsBufferUntilTheKernelIsDone) {
  DeviceFile fifo = open_file(dir_.path() / "ipc", false, /*fifo=*/true);
  const int writer = ::open((dir_.path() / "ipc").c_str(), O_WRONLY | O_CLOEXEC);
  auto owner = std::make_shared<std::vector<std::byte>>(4);
  std::weak_ptr<void> watched = owner;
  // Fetched before `owner` is moved into the buffer, which from then on holds the only strong
  // reference; `watched` does not keep the bytes alive.
  std::byte* data = owner->data();
  IoBuffer buffer({{data, 0}}, {4}, std::move(owner));
  const bool released_early = ring_->run(drop_pending_read(fifo, std::move(buffer), watched, writer));
  ::close(writer);
  EXPECT_FALSE(released_early);
  EXPECT_TRUE(watched.expired()) << "released once the read completed";
}

// Each path's open failure and its kind.
Task<std::vector<std::string>> open_failures(DeviceTree tree, std::vector<fs::path> paths) {
  std::vector<std::string> texts;
  for (const fs::path& path : paths) {
    base::Result<DeviceFile, HalError> file = co_await DeviceFileDriver::open(tree, path, 0);
    texts.push_back(file ? "<open>" : fmt::format("{}", file.error()));
    if (!file) texts.push_back(fmt::format("{:?}", std::get<hal_error::Io>(file.error()).error.kind()));
  }
  co_return texts;
}

TEST_F(DeviceFileIo, OpenFailuresNameThePathAndTheReason) {
  // No marker: the tree of the kernel driver, whose files must be character devices.
  const DeviceTree real = DeviceTree::at(dir_.path());
  const fs::path missing = dir_.path() / "mrvt" / "npu0dmar";
  const fs::path regular = dir_.path() / "plain";
  open_file(regular);
  const auto texts = ring_->run(open_failures(real, {missing, regular}));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       fmt::format("Failed to open \"{}\": No such file or directory (os error 2)", missing.string()),
                       "NotFound", fmt::format("Failed to open \"{}\": not a character device", regular.string()),
                       "InvalidInput"}));
  const auto sync = DeviceFileDriver::open_sync(real, missing, 0);
  ASSERT_FALSE(sync);
  EXPECT_EQ(fmt::format("{}", sync.error()), texts[0]);

  // The low two bits are the access mode and give way to O_RDWR, so 0x4800 and 0x4803 end in the
  // same flags.
  EXPECT_EQ(DeviceFileDriver::open_flags(real, 0x4800), O_CLOEXEC | O_TRUNC | O_RDWR | 0x4800);
  EXPECT_EQ(DeviceFileDriver::open_flags(real, 0x4803), O_CLOEXEC | O_TRUNC | O_RDWR | 0x4800);
  // The emulated tree gets neither the extra flags nor O_TRUNC, which would empty a regular file
  // on each open.
  EXPECT_EQ(DeviceFileDriver::open_flags(DeviceTree{dir_.path(), &kEmulatedDeviceOps}, 0x4800), O_CLOEXEC | O_RDWR);
}

}  // namespace
}  // namespace hal2::test
