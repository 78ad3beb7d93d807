// Copies between host buffers: the checks in their order, the locks a copy takes and waits
// for in the lock's order, copies within one storage, and crossed copies that must not wait
// for each other.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async/task.h"
#include "base/debug.h"
#include "host_support.h"
#include "sprinter/buffer/copy.h"

namespace sprinter {
namespace {

using base::async::Task;
using T = BufferElementType;
using test::bytes_of;
using test::counting;
using test::host_buffer;

using test::run;
using test::text_of;

// Runs the copy to its end on the test's thread and turns the result into text, with success as
// "<ok>", so that one string comparison covers both success and the exact refusal.
std::string copy(const Buffer& dest, HeldLock dest_held, const Buffer& src, HeldLock src_held) {
  return text_of(run(copy_from(dest, dest_held, src, src_held)));
}

constexpr HeldLock kNone = HeldLock::NotHeld;

TEST(Copy, ChecksInOrder) {
  // The third argument makes the storage read-only. The same buffer is passed on both sides, so
  // the message also shows that the read-only check comes before the shortcut for copying a buffer
  // onto itself.
  const Buffer read_only(Storage::create(*Cache::allocate(T::F32, 12, HostRef{}), false));
  EXPECT_EQ(copy(read_only, kNone, read_only, kNone), "Destination buffer is read-only");
  const Buffer floats = host_buffer(counting(40), T::F32);
  EXPECT_EQ(copy(host_buffer(counting(40), T::I8), kNone, floats, kNone), "Tried to copy from f32 buffer to i8 buffer");
  // The limit is counted in bytes, not elements: the source has 10 floats in 40 bytes, the
  // destination 8 floats in 32.
  EXPECT_EQ(copy(host_buffer(counting(32), T::F32), kNone, floats, kNone),
            "Destination buffer should allow at least 40 bytes to be written, only but 32 were possible");

  // A longer destination is accepted: 40 of its 48 bytes are overwritten and the last 8 keep 0xEE.
  const Buffer longer = host_buffer(std::vector<uint8_t>(48, 0xEE), T::F32);
  EXPECT_EQ(copy(longer, kNone, floats, kNone), "<ok>");
  std::vector<uint8_t> expected = counting(40);
  expected.insert(expected.end(), 8, 0xEE);
  EXPECT_EQ(bytes_of(longer), expected) << "the destination's tail stays";
  EXPECT_TRUE(floats.try_write() && longer.try_write()) << "no lock is held after the copy";

  // The same buffer object: nothing is locked or moved, even while another holds a lock.
  const BufferWriteLock held = *floats.try_write();
  // The copy runs on the thread that holds the write lock, so if it asked for that lock it would
  // wait forever.
  EXPECT_EQ(copy(floats, kNone, floats, kNone), "<ok>");
}

TEST(Copy, WithinOneStorage) {
  const Buffer buffer = host_buffer(counting(12));
  // Source bytes 0 to 7 and destination bytes 2 to 9 share bytes 2 to 7. A plain forward byte loop
  // would read bytes it had already overwritten and repeat 0, 1; the expected bytes are the source
  // as it was before the copy.
  EXPECT_EQ(copy(buffer.slice(2, 10), kNone, buffer.slice(0, 8), kNone), "<ok>");
  EXPECT_EQ(bytes_of(buffer), std::vector<uint8_t>({0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11})) << "overlap";
  const Buffer window = buffer.slice(4, 8);
  // A second Buffer object over the same range, so this copy is not the case of one object given
  // as both sides.
  const Buffer same_window = buffer.slice(4, 8);
  EXPECT_EQ(copy(same_window, kNone, window, kNone), "<ok>");
  EXPECT_EQ(bytes_of(window), std::vector<uint8_t>({2, 3, 4, 5}));

  // One lock serves both sides: a read lock the caller holds on either side is a deadlock.
  EXPECT_EQ(copy(window, HeldLock::ReadHeld, same_window, kNone),
            "Destination buffer has an effective read lock so a write lock can be never acquired");
  // The held read lock is only declared here, not taken. Declared on the source it gives the same
  // refusal, since the single lock of the storage would have to be a write lock.
  EXPECT_EQ(copy(window, kNone, same_window, HeldLock::ReadHeld),
            "Destination buffer has an effective read lock so a write lock can be never acquired");
  {
    // The writer was taken through bytes 2 to 3, yet it also covers the source at bytes 0 to 1,
    // because the lock belongs to the storage. A separate read lock for the source would wait for
    // this writer.
    const BufferWriteLock writer = *buffer.slice(2, 4).try_write();
    EXPECT_EQ(text_of(run(copy_into(writer, buffer.slice(0, 2), kNone))), "<ok>") << "the caller's write lock serves";
  }
  EXPECT_EQ(bytes_of(buffer.slice(0, 4)), std::vector<uint8_t>({0, 1, 0, 1}));
}

// An empty answer from copy_into_now means the copy cannot be done without waiting, and nothing
// has been moved. A filled one holds the final result, which may be a refusal.
TEST(Copy, IntoAHeldBufferAtOnceOrNotAtAll) {
  const Buffer dest = host_buffer(std::vector<uint8_t>(4));
  const Buffer src = host_buffer(counting(4));
  {
    const BufferWriteLock writer = *dest.try_write();
    const BufferWriteLock other_writer = *src.try_write();
    EXPECT_FALSE(copy_into_now(writer, src, kNone)) << "a source locked elsewhere waits";
  }
  EXPECT_EQ(bytes_of(dest), std::vector<uint8_t>(4)) << "nothing moved";
  {
    const BufferWriteLock writer = *dest.try_write();
    EXPECT_EQ(text_of(*copy_into_now(writer, src, kNone)), "<ok>");
    EXPECT_EQ(text_of(*copy_into_now(writer, host_buffer(counting(4), T::I8), kNone)),
              "Tried to copy from i8 buffer to u8 buffer")
        << "a refusal is at once";
    // Element type and length match the destination, so only the device the memory belongs to
    // keeps this copy from being done at once.
    const Buffer unbound(Storage::create(*Cache::allocate(T::U8, 4, NpuDevice{0, 0, 0})));
    EXPECT_FALSE(copy_into_now(writer, unbound, kNone)) << "a device side waits";
  }
  EXPECT_EQ(bytes_of(dest), counting(4));
  EXPECT_TRUE(dest.try_write() && src.try_write()) << "no lock is left held";
}

TEST(Copy, AliasesOfOneMemoryShareTheirLock) {
  const Buffer buffer = host_buffer(counting(8));
  // A second Storage over the same memory. If the copy treated the two as separate locks, it would
  // take the write lock for one side and then wait for itself on the other.
  const Buffer alias(*Storage::with_device(buffer.storage(), HostRef{CpuAlloc::Auto, 1, 0}));
  EXPECT_EQ(copy(alias.slice(4, 8), kNone, buffer.slice(0, 4), kNone), "<ok>") << "one lock, taken once";
  EXPECT_EQ(bytes_of(buffer), std::vector<uint8_t>({0, 1, 2, 3, 0, 1, 2, 3}));
}

// Waits until a try on the buffer fails while its permits are free: a copy waits in the
// lock's queue.
void await_queued_waiter(const Buffer& probe) {
  // The lock won by a successful try is dropped before the sleep, so the probe does not keep the
  // waiting writer out. After 10000 tries the loop ends without reporting anything; the caller's
  // own checks have to notice.
  for (int i = 0; i < 10000 && probe.try_read(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Copy, WaitsForLocksInTheirOrder) {
  const Buffer a = host_buffer(counting(8, 100));
  const Buffer b = host_buffer(counting(8, 0));
  const Buffer c = host_buffer(std::vector<uint8_t>(8));
  // Kept in an optional so that the test can release the lock halfway, at a moment it chooses.
  std::optional<BufferReadLock> reading_b(*b.try_read());
  // Spawned on the shared runtime so that the copy can reach the lock's queue while the test's
  // thread keeps polling.
  base::async::JoinHandle<base::Result<void, CopyError>> a_to_b =
      base::async::spawn(base::async::shared_runtime(), copy_from(b, kNone, a, kNone));
  await_queued_waiter(b);
  EXPECT_EQ(fmt::format("{}", b.try_read().error()), "Buffer is currently in use")
      << "a waiting writer holds back new readers";
  // Started only once the writer is known to be queued. However late this task first runs, its
  // read of b comes after that write, so c must end with the bytes of a and not the old ones of b.
  base::async::JoinHandle<base::Result<void, CopyError>> b_to_c =
      base::async::spawn(base::async::shared_runtime(), copy_from(c, kNone, b, kNone));
  EXPECT_FALSE(a_to_b.is_finished());
  reading_b.reset();
  EXPECT_EQ(text_of(*run(a_to_b.join())), "<ok>");
  EXPECT_EQ(text_of(*run(b_to_c.join())), "<ok>");
  EXPECT_EQ(bytes_of(c), counting(8, 100)) << "the reader queued behind the writer read what it wrote";
  EXPECT_TRUE(b.try_write()) << "tries succeed again";
}

// Takes the buffers by reference, so they must outlive the coroutine; the caller's run keeps them
// in place until it ends. All copies are spawned before the first join so that they compete for
// the two locks.
Task<void> crossed_copies(const Buffer& a, const Buffer& b, int pairs) {
  std::vector<base::async::JoinHandle<base::Result<void, CopyError>>> running;
  for (int i = 0; i < pairs; ++i) {
    running.push_back(base::async::spawn(copy_from(b, kNone, a, kNone)));
    running.push_back(base::async::spawn(copy_from(a, kNone, b, kNone)));
  }
  for (const auto& handle : running) {
    base::async::JoinResult<base::Result<void, CopyError>> ended = co_await handle.join();
    // Both layers are checked: whether the task ended normally, then whether its copy succeeded. A
    // failure is thrown because the ASSERT macros use a plain return, which a coroutine cannot
    // contain.
    if (!ended || !*ended) throw std::runtime_error("a crossed copy failed");
  }
}

TEST(Copy, TenThousandCrossedCopiesFinish) {
  const Buffer a = host_buffer(counting(64, 1));
  const Buffer b = host_buffer(counting(64, 1));
  // 100 rounds of 100 pairs give 20000 copies, half in each direction. If each copy locked its
  // destination first, one could hold b and wait for a while its opposite held a and waited for b,
  // and the test would hang. Both buffers start with equal bytes, so no order of copies may change
  // them.
  for (int round = 0; round < 100; ++round) run(crossed_copies(a, b, 100));
  EXPECT_EQ(bytes_of(a), counting(64, 1));
  EXPECT_EQ(bytes_of(b), counting(64, 1));
}

TEST(Copy, ToANewHostBufferOfExactlyTheSourceLength) {
  const Buffer src = host_buffer(counting(40), T::F32);
  // Slices count elements: floats 2 to 9 are bytes 8 to 39, hence a length of 8 and 32 expected
  // bytes.
  const Buffer copied = *copy_to_host_blocking(src.slice(2, 10), CpuDevice{1, 0});
  EXPECT_EQ(copied.len(), 8u);
  EXPECT_EQ(copied.device(), Device(CpuDevice{1, 0}));
  const std::vector<uint8_t> all = counting(40);
  EXPECT_EQ(bytes_of(copied), std::vector<uint8_t>(all.begin() + 8, all.end()));

  // Under a lock its caller holds, the copy reads at once: it waits for no lock of its own, also
  // not behind a writer queued for the read-locked source.
  {
    // The blocking copy runs on the thread that owns this lock; without being told WriteHeld it
    // would wait for a lock that only its own caller can release.
    const BufferWriteLock held = *src.try_write();
    EXPECT_EQ(bytes_of(*copy_to_host_blocking(src, CpuDevice{}, HeldLock::WriteHeld)), all);
  }
  std::optional<BufferReadLock> reading(*src.try_read());
  const Buffer zeros = host_buffer(std::vector<uint8_t>(40), T::F32);
  base::async::JoinHandle<base::Result<void, CopyError>> writer =
      base::async::spawn(base::async::shared_runtime(), copy_from(src, kNone, zeros, kNone));
  await_queued_waiter(src);
  // A fresh read lock would queue behind the writer, which itself waits for the lock in reading:
  // neither could go on. ReadHeld lets the copy read under the lock already there, before the
  // zeros arrive.
  EXPECT_EQ(bytes_of(*copy_to_host_blocking(src, CpuDevice{}, HeldLock::ReadHeld)), all);
  reading.reset();
  EXPECT_EQ(text_of(*run(writer.join())), "<ok>");
}

}  // namespace
}  // namespace sprinter
