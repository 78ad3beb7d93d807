// Host buffers: fresh allocations and their sizes, storages over host vectors, windows,
// locks and their precedence, aliases, I/O buffers, the compact display, tensor pools and
// the huge-page size of the host.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "base/testing/temp_dir.h"
#include "host_support.h"
#include "sprinter/buffer/cpu_alloc.h"
#include "sprinter/buffer/foreign_buffer.h"
#include "sprinter/buffer/scratch.h"
#include "sprinter/buffer/tensor_pool.h"

namespace sprinter {
namespace {

using base::testing::panic_message;
using T = BufferElementType;
using test::bytes_of;
using test::host_buffer;

// The start of the storage, not of the window: Buffer::address() adds the window's offset, whereas
// the display prints this pointer.
std::string address(const Buffer& buffer) { return fmt::format("{:#x}", buffer.storage()->ptr()); }

// A window on a storage of 64 f32 elements over a host vector, held by nobody else.
Buffer window_of_64(uint64_t start, uint64_t end) {
  // `end` is exclusive and becomes a length here: (16, 32) is a window of 16 elements starting at
  // element 16. The 256 bytes make 64 elements of 4 bytes.
  return Buffer(*Storage::from_vec(T::F32, 0, test::byte_vector(std::vector<uint8_t>(256))), start, end - start);
}

// The display with the storage's address replaced by "ADDR".
std::string shown(const auto& value) {
  std::string text = fmt::format("{}", value);
  // The search starts at " @ " because a size before it may be in hex too, as in "<Buffer
  // 0x64*u8". `at` is the space before the address, which stays in the text.
  const size_t at = text.find(" 0x", text.find(" @ "));
  // The address ends at a comma when ", from ..." follows, otherwise at the closing bracket.
  return text.replace(at + 1, text.find_first_of(",>", at) - at - 1, "ADDR");
}

// The rounding is done in bytes and read back in elements. 600 f64 are 4800 bytes, which round up
// to 19 units of 256, or 4864 bytes: a length of 608. The capacity rounds those to two pages, 8192
// bytes, or 1024 elements. A length of zero stays zero in both.
TEST(BufferAllocate, LengthsAreWhole256ByteUnitsOnZeroedPages) {
  const struct {
    T ty;
    uint64_t len;
    uint64_t buffer_len;
    uint64_t storage_cap;  // whole 4096-byte pages
  } cases[] = {
      {T::F32, 10, 64, 1024}, {T::U8, 300, 512, 4096},  {T::BF16, 128, 128, 2048},
      {T::U8, 0, 0, 0},       {T::F64, 600, 608, 1024},
  };
  for (const auto& c : cases) {
    const Buffer buffer = *Buffer::allocate(c.ty, c.len, Device::host());
    EXPECT_EQ(buffer.len(), c.buffer_len);
    EXPECT_EQ(buffer.storage()->len(), c.buffer_len);
    EXPECT_EQ(buffer.storage()->cap(), c.storage_cap);
    EXPECT_EQ(bytes_of(buffer), std::vector<uint8_t>(buffer.size_in_bytes(), 0)) << "fresh host memory is zeroed";
  }
  // 2^62 elements of 4 bytes are 2^64 bytes, one more than 64 bits can hold. The request has to
  // fail as an error value instead of wrapping round to a tiny allocation.
  EXPECT_EQ(fmt::format("{}", Buffer::allocate(T::F32, uint64_t{1} << 62, Device::host()).error()),
            "Out of memory: cannot allocate 0x4000000000000000 bytes of 4-byte-aligned memory from host memory");
}

// A cache is not cut to 256-byte units as a buffer is: one f32 gives the whole page, 4096 / 4 =
// 1024 elements, as both length and capacity.
TEST(Cache, HostPagesNothingForZeroAndNothingOnAnUnboundDevice) {
  const Cache one = *Cache::allocate(T::F32, 1, HostRef{});
  EXPECT_EQ(one.len(), 1024u);
  EXPECT_EQ(one.cap(), 1024u);
  EXPECT_EQ(one.ptr() % 4096, 0u);
  const Cache none = *Cache::allocate(T::F32, 0, HostRef{});
  EXPECT_EQ(none.cap(), 0u);
  EXPECT_EQ(none.device().host()->alloc, CpuAlloc::System);
  // On this device the allocation succeeds but yields an empty cache, so a caller learns of it
  // from the length. Truncating to more than is there panics.
  Cache unbound = *Cache::allocate(T::F32, 10, NpuDevice{0, 0, 0});
  EXPECT_EQ(unbound.len(), 0u);
  EXPECT_EQ(panic_message([&] { (void)std::move(unbound).truncated(10); }),
            "Cache::truncated failed: new len 10 > old len 0");
  // Again a product that leaves 64 bits: 2^61 elements of 8 bytes are 2^64 bytes.
  EXPECT_EQ(fmt::format("{}", Cache::allocate(T::F64, uint64_t{1} << 61, HostRef{}).error()),
            "Out of memory: cannot allocate 0x2000000000000000 bytes of 8-byte-aligned memory from host memory");
}

TEST(StorageFromVec, AlignsInsideTheVectorWithoutCopyingOrGrowsItOnce) {
  std::vector<std::byte> roomy = test::byte_vector(test::counting(8));
  // In a block of 8192 bytes a page boundary lies fewer than 4096 bytes from the start, wherever
  // the block begins, so the 8 bytes of data have room behind it without a new allocation.
  roomy.reserve(8192);
  // Taken before the move: the vector hands over its heap block, so this pointer still marks the
  // start of the block that the storage was moved up in.
  const std::byte* data = roomy.data();
  const std::shared_ptr<Storage> moved = *Storage::from_vec(T::F32, 10, std::move(roomy));
  const uint64_t shift = moved->ptr() - reinterpret_cast<uint64_t>(data);
  EXPECT_EQ(moved->ptr() % 4096, 0u);
  EXPECT_LT(shift, 4096u) << "moved up inside its own allocation";
  EXPECT_EQ(moved->len(), 2u);
  EXPECT_EQ(bytes_of(Buffer(moved)), test::counting(8));
  // An allocator that hands out the reserved block on a page boundary leaves no shift to show.
  EXPECT_EQ(moved->proxy()->describe(), shift == 0 ? fmt::format("Vec excess={}", 8192 - 8)
                                                   : fmt::format("Vec shift={} excess={}", shift, 8192 - 8 - shift));

  // With the spare capacity given up there is normally no room to move the data to a page
  // boundary, so the vector has to grow. The contents must come through that unchanged.
  std::vector<std::byte> tight = test::byte_vector(test::counting(8, 1));
  tight.shrink_to_fit();
  const std::shared_ptr<Storage> grown = *Storage::from_vec(T::F32, 10, std::move(tight));
  EXPECT_EQ(grown->ptr() % 4096, 0u);
  EXPECT_EQ(bytes_of(Buffer(grown)), test::counting(8, 1));

  EXPECT_EQ((*Storage::from_vec(T::U8, 0, {}))->proxy()->describe(), "Vec");
  // Byte vectors land on a page boundary: in place when they lie there, else an exact copy.
  for (const size_t len : {5, 100, 4097}) {
    std::vector<std::byte> vec = test::byte_vector(test::counting(len));
    if (len == 100) vec.reserve(300);
    // Address, alignment and excess are read before the move, since the vector no longer tells
    // them afterwards. Which of the two outcomes applies depends on where the allocator put the
    // block, so the expectations follow from these values.
    const auto source = reinterpret_cast<uint64_t>(vec.data());
    const bool in_place = source % 4096 == 0;
    const size_t excess = vec.capacity() - len;
    const Buffer bytes = Buffer::from_byte_vec(std::move(vec));
    EXPECT_EQ(bytes.ty(), T::U8) << len;
    EXPECT_EQ(bytes.len(), len);
    EXPECT_EQ(bytes.address() % 4096, 0u) << len;
    EXPECT_EQ(bytes.address() == source, in_place) << len;
    EXPECT_EQ(bytes_of(bytes), test::counting(len));
    // For length 100 with 300 bytes reserved, a vector used in place keeps 200 spare bytes and
    // says so; a copied one does not.
    EXPECT_EQ(bytes.storage()->proxy()->describe(),
              in_place && excess != 0 ? fmt::format("Vec excess={}", excess) : "Vec")
        << "a copy has no room to spare, " << len;
  }
  // Bytes that do not divide into whole elements are refused, not cut off: 7 bytes are three and a
  // half i16, and below 10 bytes are two and a half f32.
  EXPECT_EQ(fmt::format("{}", Buffer::from_vec(T::I16, test::byte_vector(test::counting(7))).error()),
            "Got a u8 buffer which length 7 would result in a fractional number of i16");
  EXPECT_EQ(fmt::format("{}", Storage::from_vec(T::F32, 0, test::byte_vector(test::counting(10))).error()),
            "Got a u8 buffer which length 10 would result in a fractional number of f32");
}

TEST(Buffer, WindowsAndSizes) {
  const Buffer whole = host_buffer(test::counting(64));
  // Slice bounds count from the window they are applied to, while start() counts from the storage.
  // Elements [2, 4) of this window are thus 18 and 19 of the storage, and its limit is 48 - 16 =
  // 32, not 64.
  const Buffer window = whole.slice(16, 48);
  EXPECT_EQ(window.slice(0, 8).start(), 16u);
  EXPECT_EQ(window.slice(0, 8).len(), 8u);
  EXPECT_EQ(bytes_of(window.slice(2, 4)), std::vector<uint8_t>({18, 19}));
  EXPECT_EQ(panic_message([&] { (void)window.slice(0, 33); }),
            "range end index 33 out of range for slice of length 32");
  EXPECT_EQ(panic_message([&] { (void)window.slice(5, 3); }), "slice index starts at 5 but ends at 3");
  // The helper takes bytes, not elements: 20 bytes of bf16 are 10 elements, 24 bytes of f64 are 3.
  EXPECT_EQ(host_buffer(test::counting(20), T::BF16).size_in_bytes(), 20u);
  EXPECT_EQ(host_buffer(test::counting(24), T::F64).len(), 3u);
}

// Called on a temporary, this only probes: a granted lock is released when the assertion's
// expression ends, so it does not disturb later lines. A result kept in a variable stays locked
// until its scope closes.
std::string lock_text(const base::Result<BufferReadLock, LockError>& lock) {
  return lock ? "ok" : fmt::format("{}", lock.error());
}
std::string lock_text(const base::Result<BufferWriteLock, LockError>& lock) {
  return lock ? "ok" : fmt::format("{}", lock.error());
}

// The lock belongs to the storage, not to the window. A writer on elements [8, 16) therefore keeps
// out a reader of the whole buffer, and host views obey the same lock.
TEST(BufferLocks, ReadersShareAWriterExcludesAndReadOnlyComesFirst) {
  const Buffer buffer = host_buffer(test::counting(16));
  const Buffer other_window = buffer.slice(8, 16);
  {
    auto first = buffer.try_read();
    auto second = other_window.try_read();
    EXPECT_EQ(lock_text(first), "ok");
    EXPECT_EQ(lock_text(second), "ok");
    EXPECT_EQ(lock_text(buffer.try_write()), "Buffer is currently in use");
    EXPECT_EQ(fmt::format("{}", buffer.try_write_host().error()), "Buffer is currently in use");
  }
  {
    auto writer = other_window.try_write();
    EXPECT_EQ(lock_text(writer), "ok");
    EXPECT_EQ(lock_text(buffer.try_read()), "Buffer is currently in use");
    EXPECT_EQ(fmt::format("{}", buffer.try_read_host().error()), "Buffer is currently in use");
  }
  EXPECT_EQ(lock_text(buffer.try_read()), "ok");

  const Buffer read_only(Storage::create(*Cache::allocate(T::U8, 16, HostRef{}), false));
  // The read lock is held so that both reasons for a refusal exist at once. The read-only answer
  // must win, as waiting for the reader would not help.
  const auto held = read_only.try_read();
  EXPECT_EQ(lock_text(read_only.try_write()), "The buffer is set to read-only");
  EXPECT_EQ(fmt::format("{}", read_only.try_write_host().error()), "The buffer is set to read-only");
}

// Every write lock granted counts as a write of the memory, through any alias, unless taken
// uncounted; readers, refusals and uncounted locks leave the count, note_write adds to it.
TEST(BufferLocks, TheWriteCountCountsGrantedWriteLocksAndNotedWrites) {
  const Buffer buffer = host_buffer(test::counting(16));
  const Buffer alias(*Storage::with_device(buffer.storage(), HostRef{CpuAlloc::Auto, 1, 0}));
  const auto count = [&] { return buffer.storage()->write_count(); };
  // Counts are compared with this baseline, so writes made while the buffer was being filled do
  // not matter.
  const uint64_t start = count();
  { auto locked = buffer.try_write(); }
  EXPECT_EQ(count(), start + 1) << "a counted write lock";
  { auto viewed = alias.slice(4, 8).try_write_host(); }
  EXPECT_EQ(count(), start + 2) << "a writable host view through an alias and another window";
  {
    auto reading = buffer.try_read();
    auto viewing = buffer.try_read_host();
    EXPECT_FALSE(buffer.try_write()) << "refused while read";
  }
  EXPECT_EQ(count(), start + 2) << "readers and a refused lock";
  {
    auto uncounted = buffer.try_write(Storage::Counted::No);
    ASSERT_TRUE(uncounted);
    EXPECT_EQ(count(), start + 2) << "an uncounted lock";
    // Noted while the uncounted lock is still held and through the alias: the count is shared by
    // the aliases and does not depend on a lock being taken.
    alias.storage()->note_write();
  }
  EXPECT_EQ(count(), start + 3) << "a noted write";
  (void)test::run(Storage::write(buffer.storage(), Storage::Counted::No));
  EXPECT_EQ(count(), start + 3) << "an uncounted awaited lock";
  (void)test::run(Storage::write(alias.storage()));
  EXPECT_EQ(count(), start + 4) << "an awaited lock";
}

// The owner of memory the sprinter did not allocate: counts its releases, frees nothing.
class CountingOwner final : public Proxy {
 public:
  void release(Cache cache) override {
    // Lets the cache end without freeing memory that belongs to the test's vector.
    cache.forget();
    ++releases;
  }
  std::string describe() const override { return "counting"; }
  int releases = 0;
};

TEST(ForeignBuffer, TheOwnerTakesTheMemoryBackWhenTheLastWindowGoes) {
  std::vector<float> memory{1, 2, 3, 4};
  // The test keeps its own handle on the owner, so the release count can still be read once the
  // storage is gone.
  auto owner = std::make_shared<CountingOwner>();
  std::optional<Buffer> buffer =
      foreign_host_buffer(reinterpret_cast<uint64_t>(memory.data()), 4, T::F32, false, owner);
  EXPECT_EQ(buffer->address(), reinterpret_cast<uint64_t>(memory.data()));
  EXPECT_EQ(lock_text(buffer->try_write()), "The buffer is set to read-only");
  EXPECT_NE(fmt::format("{}", *buffer).find(", from counting"), std::string::npos);
  // The window shares the storage, so dropping the first handle releases nothing. It covers two
  // f32, or 8 bytes, and is the last holder.
  std::optional<Buffer> window = buffer->slice(1, 3);
  buffer.reset();
  EXPECT_EQ(owner->releases, 0);
  EXPECT_EQ(bytes_of(*window).size(), 8u);
  window.reset();
  EXPECT_EQ(owner->releases, 1);
}

// An alias is a second storage over the same memory at another place. Lock and memory are common
// to both, so a lock through one shuts out the other, and the memory is released only after the
// last of them.
TEST(BufferLocks, AliasesShareOneLockAndOneRelease) {
  const Buffer buffer = host_buffer(test::counting(8));
  const std::shared_ptr<Storage> same = *Storage::with_device(buffer.storage(), HostRef{CpuAlloc::System, 0, 0});
  EXPECT_EQ(same, buffer.storage()) << "the same place: the same storage";
  // Kept in an optional so that the alias can be dropped below while a lock taken through it is
  // still held.
  std::optional<Buffer> alias(std::in_place, *Storage::with_device(buffer.storage(), HostRef{CpuAlloc::Auto, 1, 0}));
  EXPECT_NE(alias->storage(), buffer.storage());
  EXPECT_EQ(alias->device(), Device(CpuDevice{1, 0}));
  EXPECT_EQ(shown(*alias), "<Buffer 8*u8 (alias=2) @ cpu:1 ADDR, from Vec>");
  {
    auto writer = alias->try_write();
    ASSERT_TRUE(writer);
    EXPECT_EQ(lock_text(buffer.try_read()), "Buffer is currently in use");
    alias.reset();  // the lock now holds the alias's last handle
  }
  EXPECT_EQ(lock_text(buffer.try_write()), "ok") << "the write lock gave its permits back to the shared lock";
  EXPECT_EQ(bytes_of(buffer), test::counting(8)) << "memory released once, by the last alias";
  // Moving from place 0, 0 to 1, 0 made an alias above, but a change of the second number is
  // refused as needing a copy. The display shows both places as plain "cpu".
  EXPECT_EQ(fmt::format("{}", Storage::with_device(buffer.storage(), HostRef{CpuAlloc::Auto, 0, 1}).error()),
            "Cannot move a buffer from cpu to cpu which needs copying");
  EXPECT_EQ(fmt::format("{}", Storage::with_device(buffer.storage(), NpuDevice{0, 0, 0}).error()),
            "Cannot move a buffer from cpu to npu:0:0 which needs copying");
}

// A storage's lock outlives it while a lock token or an alias holds it, and only a lock that
// nothing holds any more is taken up by a later storage: a new storage is never locked by what
// another's holders still have.
TEST(BufferLocks, ALaterStorageNeverSharesTheLockOfAnEarlierOnesHolders) {
  std::optional<Buffer> read = host_buffer(test::counting(8));
  std::optional<BufferReadLock> reader(*read->try_read());
  // From here the read lock alone keeps the first storage alive. Dropping `aliased` further down
  // leaves the second storage's lock to its alias in the same way.
  read.reset();
  std::optional<Buffer> aliased = host_buffer(test::counting(8));
  const Buffer alias(*Storage::with_device(aliased->storage(), HostRef{CpuAlloc::Auto, 1, 0}));
  // A lock is identified by its address, which makes reuse visible: a later storage given this
  // lock would show the same pointer.
  const Storage::Lock* const alias_lock = &alias.storage()->lock();
  aliased.reset();
  for (int round = 0; round < 20; ++round) {
    // The twelve buffers of a round live at once and need twelve separate locks. They go at the
    // end of the round, which leaves their locks free to be taken up by the next one.
    std::vector<Buffer> later;
    for (int k = 0; k < 12; ++k) later.push_back(host_buffer(test::counting(4)));
    for (const Buffer& buffer : later) {
      EXPECT_NE(&buffer.storage()->lock(), alias_lock);
      EXPECT_EQ(buffer.storage()->locks_held(), 0u);
      EXPECT_EQ(buffer.storage()->lock().aliases.load(), 1u);
      EXPECT_EQ(lock_text(buffer.try_write()), "ok");
    }
  }
  EXPECT_EQ(lock_text(alias.try_write()), "ok");
  // Had a later storage shared this lock, its write probes would have been refused, or the count
  // here would differ from the single permit of the reader.
  EXPECT_EQ(reader->buffer().storage()->locks_held(), 1u) << "the reader's lock is its own still";
  EXPECT_EQ(lock_text(reader->buffer().try_write()), "Buffer is currently in use");
}

TEST(BufferLocks, TakeMovesTheWindowAndItsPermitLeavingAnEmptyLock) {
  const Buffer buffer = host_buffer(test::counting(64), T::F32);
  // 64 bytes are 16 f32, and the window starts at element 4, so the address moves by 4 * 4 = 16
  // bytes and the length is 8.
  BufferReadLock lock = *buffer.slice(4, 12).try_read();
  std::optional<BufferReadLock> taken(lock.take());
  EXPECT_EQ(taken->buffer().address(), buffer.address() + 16);
  EXPECT_EQ(taken->buffer().len(), 8u);
  EXPECT_EQ(lock.buffer().storage(), buffer.storage()) << "the emptied lock keeps its storage";
  EXPECT_EQ(lock.buffer().len(), 0u);
  EXPECT_EQ(lock.buffer().size_in_bytes(), 0u);
  {
    const BufferReadLock dropped = std::move(lock);
  }
  // Only the taken lock carries the read permit now. If destroying the emptied one had given back
  // a permit, the writer would get in while `taken` still reads.
  EXPECT_EQ(lock_text(buffer.try_write()), "Buffer is currently in use") << "the emptied lock released nothing";
  taken.reset();
  EXPECT_EQ(lock_text(buffer.try_write()), "ok");
}

// The limit of an I/O buffer is the window's size in bytes: 16 f32 allow 64 (0x40), so 65 panics.
// Fewer bytes than the limit are accepted.
TEST(BufferLocks, IoBuffersHoldTheirWindowLocked) {
  const Buffer buffer = host_buffer(test::counting(64), T::F32);
  std::optional<BufferReadLock> lock(*buffer.try_read());
  EXPECT_EQ(panic_message([&] { (void)lock->to_iobuf(65); }),
            "BufferReadLock::to_iobuf can write at most 0x40 bytes, given 0x41 bytes instead");
  std::optional<hal2::IoBuffer> io(lock->to_iobuf(64));
  EXPECT_EQ(io->segments()[0].iov_base, reinterpret_cast<void*>(buffer.address()));
  // The I/O buffer must keep the memory locked on its own, since a transfer may outlast the lock
  // object it was made from.
  lock.reset();
  EXPECT_EQ(lock_text(buffer.try_write()), "Buffer is currently in use") << "the I/O buffer holds a read permit";
  io.reset();
  EXPECT_EQ(lock_text(buffer.try_write()), "ok");

  // The write lock is passed as a shared pointer, as it cannot be given out twice. The window of 8
  // f32 allows 32 (0x20) bytes, and the I/O buffer begins at its first byte, 16 into the storage.
  auto writer = std::make_shared<BufferWriteLock>(*buffer.slice(4, 12).try_write());
  const hal2::IoBuffer filled = BufferWriteLock::to_iobuf(writer, 16);
  EXPECT_EQ(filled.segments()[0].iov_base, reinterpret_cast<void*>(buffer.address() + 16));
  EXPECT_EQ(panic_message([&] { (void)BufferWriteLock::to_iobuf(writer, 33); }),
            "BufferWriteLock::to_iobuf can read at most 0x20 bytes, given 0x21 bytes instead");
}

// The range leaves out a bound that coincides with the storage's own: "[..16)" starts at 0,
// "[48..)" runs to the end, the whole storage shows none and an empty window shows "()". The
// number after the slash is the storage's length.
TEST(BufferDisplay, CompactForms) {
  const struct {
    Buffer buffer;
    std::string text;
  } cases[] = {
      {window_of_64(0, 16), "<Buffer 16*f32 [..16)/64 @ cpu ADDR, from Vec>"},
      {window_of_64(0, 64), "<Buffer 64*f32 @ cpu ADDR, from Vec>"},
      {window_of_64(16, 32), "<Buffer 16*f32 [16..32)/64 @ cpu ADDR, from Vec>"},
      {window_of_64(48, 64), "<Buffer 16*f32 [48..)/64 @ cpu ADDR, from Vec>"},
      {window_of_64(0, 0), "<Buffer 0*f32 ()/64 @ cpu ADDR, from Vec>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.buffer), c.text);

  std::shared_ptr<Storage> pages = Storage::create(*Cache::allocate(T::U8, 4096, HostRef{}));
  // Truncating shortens the length but keeps the capacity, shown as length plus excess: 1000 +
  // 3096 = 4096, in hex 0x3e8+c18. Among these cases the numbers from 100 up are in hex, those up
  // to 70 in decimal.
  pages->truncate(1000);
  EXPECT_EQ(shown(Buffer(std::move(pages), 0, 100)), "<Buffer 0x64*u8 [..0x64)/(0x3e8+c18) @ cpu ADDR>");
  std::shared_ptr<Storage> small = *Storage::from_vec(T::U8, 0, test::byte_vector(std::vector<uint8_t>(80)));
  small->truncate(70);
  EXPECT_EQ(shown(Buffer(std::move(small))), "<Buffer 70*u8 [..70)/(70+10) @ cpu ADDR, from Vec>");
  std::shared_ptr<Storage> empty = *Storage::from_vec(T::F32, 0, test::byte_vector(std::vector<uint8_t>()));
  EXPECT_EQ(shown(Buffer(std::move(empty))), "<Buffer 0*f32 ()/0 @ cpu ADDR, from Vec>");
  // 16 bytes were asked for, but the cache spans its whole page and the storage takes that length,
  // hence 0x1000.
  const Buffer read_only(Storage::create(*Cache::allocate(T::U8, 16, HostRef{}), false), 0, 4);
  EXPECT_EQ(shown(read_only), "<Buffer 4*u8 [..4)/0x1000 (r/o) @ cpu ADDR>");

  const Buffer whole = window_of_64(0, 64);
  {
    const BufferReadLock lock = *whole.try_read();
    // Handles on the storage plus permits held: `whole` and the buffer inside the lock make 2, the
    // read lock 1. The copy below adds a handle only, and with one handle and no lock the note
    // disappears.
    EXPECT_EQ(shown(whole), "<Buffer 64*f32 (ref=2+1) @ cpu ADDR, from Vec>");
    EXPECT_EQ(shown(lock), "<BufferReadLock 64*f32 (ref=2+1) @ cpu ADDR, from Vec>");
    EXPECT_EQ(fmt::format("{:?}", lock), fmt::format("{}", lock));
    const Buffer copy = whole;
    EXPECT_EQ(shown(copy), "<Buffer 64*f32 (ref=3+1) @ cpu ADDR, from Vec>");
  }
  EXPECT_EQ(shown(whole), "<Buffer 64*f32 @ cpu ADDR, from Vec>");
}

TEST(BufferDisplay, ContentsWithAPrecision) {
  const Buffer five = host_buffer({1, 2, 3, 4, 5});
  const std::string head = "<Buffer 5*u8 @ cpu " + address(five) + ", from Vec";
  // The precision limits the bytes listed, with "..." where some are left out, while the sum
  // covers the whole window: 1 + 2 + 3 + 4 + 5 = 15, or 0xF, even at precision 0.
  EXPECT_EQ(fmt::format("{:.4}", five), head + "; [01 02 03 04 ...] sum=0000000F>");
  EXPECT_EQ(fmt::format("{:.0}", five), head + "; sum=0000000F>");
  EXPECT_EQ(fmt::format("{:.8}", five), head + "; [01 02 03 04 05] sum=0000000F>");
  EXPECT_EQ(fmt::format("{}", five), head + ">");
  // The precision counts bytes, not elements: four of the eight bytes of these two f32 are listed.
  // The sum is 8 * 255 = 2040, or 0x7F8.
  const Buffer floats = host_buffer(std::vector<uint8_t>(8, 0xFF), T::F32);
  EXPECT_NE(fmt::format("{:.4}", floats).find("; [FF FF FF FF ...] sum=000007F8>"), std::string::npos);
  const BufferWriteLock writer = *five.try_write();
  EXPECT_EQ(fmt::format("{:.4}", five), "<Buffer 5*u8 (ref=2+1) @ cpu " + address(five) + ", from Vec>")
      << "a write-locked buffer shows no contents";
  // The fixed text before the address is 33 characters long, so the 40 compared take in the first
  // 7 characters of the address and nothing that follows it.
  EXPECT_EQ(fmt::format("{:?}", five).substr(0, 40), "Buffer { storage: Storage { ptr: " + address(five).substr(0, 7));
}

TEST(Storage, DebugForm) {
  // With no elements there is no memory behind the storage, yet its pointer shows as 0x4 and not
  // as null.
  const std::shared_ptr<Storage> storage = Storage::create(*Cache::allocate(T::I32, 0, HostRef{}));
  EXPECT_EQ(
      fmt::format("{:?}", base::dbg(*storage)),
      "Storage { ptr: 0x4, len: 0, cap: 0, writable: true, ty: I32, device_ref: DeviceRef::cpu().with_alloc(System) }");
  const Buffer vec = host_buffer({1, 2});
  EXPECT_EQ(fmt::format("{:?}", base::dbg(*vec.storage())),
            fmt::format("Storage {{ ptr: {}, len: 2, cap: 2, writable: true, ty: U8, device_ref: DeviceRef::cpu(), "
                        "proxy: VecDeallocator {{ excess_cap: 0 }} }}",
                        address(vec)));
}

// Capacities round up to 256 bytes: 15 f32 are 60 bytes and give 64 elements. The buffers taken
// keep the length asked for, 15, not the capacity.
TEST(TensorPool, SizesAndReuse) {
  const struct {
    T ty;
    uint64_t len;
    uint64_t cap;
  } sizes[] = {{T::F32, 15, 64}, {T::Bool, 300, 512}, {T::BF16, 128, 128}};
  for (const auto& c : sizes) EXPECT_EQ(TensorPool(c.ty, c.len, Device::host()).cap(), c.cap);
  // 2^61 elements of 8 bytes overflow 64 bits. The capacity comes out as 0, and construction
  // panics because the length exceeds it.
  EXPECT_EQ(panic_message([] { TensorPool(T::F64, uint64_t{1} << 61, Device::host()); }),
            "Buffer::pool_with_capacity failed: len 0x2000000000000000 > 0x0");

  auto pool = std::make_unique<TensorPool>(T::F32, 15, Device::host());
  EXPECT_EQ(fmt::format("{:?}", base::dbg(*pool)), "TensorPool { ty: F32, len: 15, cap: 64, device: Device::cpu() }");
  uint64_t first = 0;
  {
    const Buffer taken = *pool->take();
    EXPECT_EQ(taken.len(), 15u);
    first = taken.address();
    EXPECT_NE(fmt::format("{}", taken).find(", from tensor pool 0x"), std::string::npos);
  }
  const Buffer again = *pool->take();
  EXPECT_EQ(again.address(), first) << "the returned memory comes back";
  // `again` still holds the returned memory, so the pool has to supply other memory for a second
  // buffer.
  const Buffer second = *pool->take();
  EXPECT_NE(second.address(), first);
  // The pool goes before `again` and `second`, which are destroyed at the end of the test and must
  // not need it any more.
  pool.reset();  // the buffers alive release their memory themselves
}

TEST(CpuAlloc, HugePageSizeFromMeminfo) {
  const base::testing::TempDir dir("meminfo");
  const auto read = [&](std::string_view text) {
    base::Result<uint64_t, base::IoError> size = cpu_alloc::read_huge_page_size(dir.write("meminfo", text));
    return size ? fmt::format("{}", *size) : fmt::format("{}", size.error());
  };
  // A "kB" suffix multiplies by 1024: 2048 * 1024 = 2097152. Without it the number stands as it
  // is, and a plus sign or a carriage return at the end of the line is accepted.
  EXPECT_EQ(read("MemTotal: 1 kB\nHugepagesize:       2048 kB\n"), "2097152");
  EXPECT_EQ(read("Hugepagesize: 1048576 kB\r\n"), "1073741824");
  EXPECT_EQ(read("Hugepagesize: +7\n"), "7");
  EXPECT_EQ(read("MemTotal: 1 kB\n"), "/proc/meminfo doesn't have any `Hugepagesize:` line");
  EXPECT_EQ(read("Hugepagesize: abc kB\n"), "invalid digit found in string");
  EXPECT_EQ(read("Hugepagesize: kB\n"), "cannot parse integer from empty string");
  // 18014398509481984 is 2^54. The number itself fits, but times 1024 it is 2^64, so the overflow
  // arises in the multiplication and must be reported there.
  EXPECT_EQ(read("Hugepagesize: 18014398509481984 kB\n"), "number too large to fit in target type");
  EXPECT_EQ(panic_message([] { cpu_alloc::dealloc(CpuAlloc::Auto, nullptr, 1, 1); }),
            "CpuAlloc::Auto can't be used for deallocation");
}

// An empty request gives an empty map, not an error. Each length is rounded up to 256 by itself: 1
// becomes 256, while 512 stays.
TEST(DeviceBuffers, OneRoundedBufferPerDevice) {
  const std::unordered_map<Device, Buffer> none = *allocate_device_buffers({});
  EXPECT_TRUE(none.empty());
  const std::unordered_map<Device, Buffer> buffers =
      *allocate_device_buffers({{Device::host(), 1}, {CpuDevice{1, 0}, 512}});
  EXPECT_EQ(buffers.at(Device::host()).len(), 256u);
  EXPECT_EQ(buffers.at(CpuDevice{1, 0}).len(), 512u);
  EXPECT_EQ(buffers.at(CpuDevice{1, 0}).device(), Device(CpuDevice{1, 0}));
}

}  // namespace
}  // namespace sprinter
