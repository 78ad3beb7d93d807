/*
 * Tests a reference-counted byte buffer whose holders each see a window (offset and length) onto a
 * block that may be shared. Copies and slices share the block; the first write through a shared or
 * read-only block moves the writer to a private copy of its own window. Blocks can be allocated,
 * taken over from a vector or lent by another owner, and a lent block is handed back exactly once,
 * when its last holder lets go. The tests tell sharing from copying by comparing block addresses,
 * and count releases through callbacks. Typed access, reading from JSON and debug rendering are
 * covered as well.
 */
#include "npu-ir-common/buffer/ir_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "base/testing/read_json_text.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using tensor_test::bytes_of;
using tensor_test::counting_buffer;

// Gives the start of the block, not of the window, so a slice and its parent compare equal while
// they share, whatever their offsets are.
const std::byte* data_of(const IrBuffer& buffer) { return buffer.memory().ptr; }

TEST(IrBuffer, AllocatedBlocksAreAlignedAndZeroed) {
  // The sizes lie below a page, off a page multiple, and in the megabytes. The capacity must equal
  // the request in each case and not be rounded up to the 4096 alignment.
  for (const uint64_t size : {uint64_t{1}, uint64_t{5000}, uint64_t{3} << 20}) {
    const IrBuffer buffer = IrBuffer::allocate(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data_of(buffer)) % 4096, 0U) << size;
    EXPECT_EQ(buffer.memory().capacity, size);
    EXPECT_EQ(buffer.len(), size);
    const std::span<const uint8_t> bytes = buffer.as_slice();
    EXPECT_TRUE(std::ranges::all_of(bytes, [](uint8_t b) { return b == 0; })) << size;
  }
  const IrBuffer empty = IrBuffer::allocate(0);
  EXPECT_EQ(empty.len(), 0U);
  EXPECT_EQ(fmt::format("{:?}", base::dbg(empty)), "empty");
  // Rounded up to the 4096 alignment this size is 2^63, one more than the largest signed 64-bit
  // value, so it is refused. 2^63 - 4096 is the largest multiple of the alignment below that
  // bound.
  EXPECT_EQ(panic_message([] { (void)IrBuffer::allocate((uint64_t{1} << 63) - 4095); }),
            "called `Result::unwrap()` on an `Err` value: LayoutError");
}

TEST(IrBuffer, CopiesShareTheBlockUntilOneWrites) {
  IrBuffer writer = counting_buffer(64);
  const IrBuffer reader = writer;
  EXPECT_EQ(data_of(writer), data_of(reader));
  // Asking for mutable bytes is what triggers the copy. The writer moves to a new block and the
  // reader keeps the old one, so the reader's bytes stay as they were.
  writer.as_mut_slice()[0] = 200;
  EXPECT_NE(data_of(writer), data_of(reader));
  EXPECT_EQ(bytes_of(reader)[0], 0);
  EXPECT_EQ(bytes_of(writer)[0], 200);
  // The writer now holds its block alone: a second write stays in place.
  const std::byte* own = data_of(writer);
  writer.as_mut_slice()[1] = 201;
  EXPECT_EQ(data_of(writer), own);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(own) % 4096, 0U);
}

TEST(IrBuffer, CopyOnWriteTakesOnlyTheWindow) {
  const IrBuffer parent = counting_buffer(64);
  IrBuffer window = parent.slice(8, 4).value();
  EXPECT_EQ(window.offset(), 8U);
  // Only the 4 bytes in view are copied. The new block has capacity 4 and the window restarts at
  // offset 0, so an offset read before a write must not be reused after it.
  window.make_mut();
  EXPECT_EQ(window.memory().capacity, 4U);
  EXPECT_EQ(window.offset(), 0U);
  EXPECT_EQ(bytes_of(window), (std::vector<uint8_t>{8, 9, 10, 11}));
  EXPECT_EQ(bytes_of(parent)[8], 8);
}

TEST(IrBuffer, SlicesStayWithinTheParentWindow) {
  const IrBuffer block = IrBuffer::allocate(64);
  const IrBuffer parent = block.slice(8, 44).value().slice(0, 4).value();  // window 8..12
  EXPECT_EQ(parent.offset(), 8U);
  const IrBuffer inner = parent.slice(1, 3).value();
  // Offsets add up along a chain of slices: 8 + 1 = 9, counted from the start of the block.
  EXPECT_EQ(inner.offset(), 9U);
  EXPECT_EQ(inner.len(), 3U);
  EXPECT_EQ(data_of(inner), data_of(block));
  // Past the parent's window, though inside the block: refused.
  EXPECT_EQ(parent.slice(4, 40).error().message(), "Condition failed: `offset + size <= self.len`");
  // 1 + UINT64_MAX wraps to 0 in 64 bits and would pass a plain sum check, so the bound has to
  // hold without wrapping.
  EXPECT_EQ(parent.slice(1, UINT64_MAX).error().message(), "Condition failed: `offset + size <= self.len`");
  // An empty slice exactly at the end is allowed, since 4 + 0 does not exceed 4.
  EXPECT_EQ(parent.slice(4, 0).value().len(), 0U);
}

TEST(IrBuffer, GrowingTheWindowExposesZeros) {
  // A vector's spare room and bytes another holder wrote never show through a grown window.
  std::vector<uint8_t> bytes(4, 7);
  bytes.reserve(32);
  // Moving a vector keeps its storage, so this address can show later that growing took place in
  // the same block.
  const std::byte* storage = reinterpret_cast<const std::byte*>(bytes.data());
  IrBuffer alone = IrBuffer::from_vec(std::move(bytes));
  alone.set_len(2);
  // Bytes 2 and 3 held 7 before the window shrank, and 4 and 5 lie in the vector's spare room. All
  // four must read as zero. As the only holder, the buffer clears them in place.
  alone.set_len(6);
  EXPECT_EQ(bytes_of(alone), (std::vector<uint8_t>{7, 7, 0, 0, 0, 0}));
  EXPECT_EQ(data_of(alone), storage);

  const IrBuffer parent = counting_buffer(16);
  IrBuffer shared = parent.slice(0, 2).value();
  // Clearing bytes 2 to 4 in place would wipe the parent's data, so the shared buffer first moves
  // to a copy.
  shared.set_len(5);
  EXPECT_EQ(bytes_of(shared), (std::vector<uint8_t>{0, 1, 0, 0, 0}));
  EXPECT_EQ(bytes_of(parent)[3], 3);

  // The temporary parent is gone after this statement. The window starts at 4 in a block of 16, so
  // it can grow to 12 bytes and no further.
  IrBuffer edge = counting_buffer(16).slice(4, 2).value();
  edge.set_len(12);
  EXPECT_EQ(panic_message([&] { edge.set_len(13); }), "assertion failed: self.offset + size <= self.mem.capacity");
}

TEST(IrBuffer, CopyFromChecksRangesAndUnsharesTheDestination) {
  const IrBuffer source = counting_buffer(8);
  IrBuffer destination = IrBuffer::allocate(6);
  const IrBuffer keeper = destination;
  // The arguments after the source are source offset, length and destination offset: 3 bytes from
  // position 2 land at position 1. The keeper still shares the block, so the destination has to
  // leave it before writing.
  destination.copy_from(source, 2, 3, 1);
  EXPECT_EQ(bytes_of(destination), (std::vector<uint8_t>{0, 2, 3, 4, 0, 0}));
  EXPECT_EQ(bytes_of(keeper), (std::vector<uint8_t>(6, 0)));
  // A copy of nothing at the end of the window still unshares the destination.
  IrBuffer again = destination;
  // Offset 8 in the source and offset 6 here are both one past the end, which is allowed for a
  // length of zero.
  again.copy_from(source, 8, 0, 6);
  EXPECT_NE(data_of(again), data_of(destination));
  // Source and destination on one block.
  IrBuffer same = source;
  same.copy_from(source, 0, 4, 4);
  EXPECT_EQ(bytes_of(same), (std::vector<uint8_t>{0, 1, 2, 3, 0, 1, 2, 3}));
  // 6 + 3 passes the 8 source bytes, and 4 + 3 in the next call passes the 6 destination bytes.
  // Only the fact that the call stops is checked, not its wording.
  EXPECT_NE(panic_message([&] { destination.copy_from(source, 6, 3, 0); }), "<no panic>");
  EXPECT_NE(panic_message([&] { destination.copy_from(source, 0, 3, 4); }), "<no panic>");
}

// A buffer copying within itself reads the bytes it had before the copy, whichever block it
// writes: its own, a copy of one it shares, or a copy of read-only memory it alone held (whose
// owner takes that memory back as the buffer lets go of it).
TEST(IrBuffer, CopyWithinOneBufferReadsItsOwnBytes) {
  enum class Holding { Alone, Shared, ReadOnlyAlone };
  for (const Holding holding : {Holding::Alone, Holding::Shared, Holding::ReadOnlyAlone}) {
    SCOPED_TRACE(static_cast<int>(holding));
    auto storage = std::make_shared<std::vector<std::byte>>(8);
    for (size_t i = 0; i < 8; ++i) (*storage)[i] = std::byte(i);
    // Taken before the vector's owner moves into the release action below, after which storage is
    // empty.
    std::byte* data = storage->data();
    // In the read-only case, the release action frees the vector. A copy that let go of the old
    // block before reading from it would read freed memory.
    IrBuffer buffer =
        holding == Holding::ReadOnlyAlone
            ? IrBuffer::lent([held = std::move(storage)](std::byte*, uint64_t) mutable noexcept { held.reset(); }, data,
                             8, true)
            : counting_buffer(8);
    std::optional<IrBuffer> other;
    if (holding == Holding::Shared) other = buffer;
    // Source 1..6 and destination 3..8 overlap. A plain forward byte loop would overwrite byte 3
    // with 1 before reading it, and position 5 would become 1 instead of 3.
    buffer.copy_from(buffer, 1, 5, 3);
    EXPECT_EQ(bytes_of(buffer), (std::vector<uint8_t>{0, 1, 2, 1, 2, 3, 4, 5}));
    if (other) EXPECT_EQ(bytes_of(*other), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  }
}

TEST(IrBuffer, TypedSlicesNeedWholeAlignedElements) {
  const IrBuffer buffer = counting_buffer(16).slice(4, 8).value();
  const std::span<const uint32_t> words = buffer.as_typed_slice<uint32_t>();
  ASSERT_EQ(words.size(), 2U);
  // Bytes 4, 5, 6 and 7 read as one little-endian word.
  EXPECT_EQ(words[0], 0x07060504U);
  EXPECT_EQ(panic_message([&] { (void)counting_buffer(16).slice(2, 8).value().as_typed_slice<uint32_t>(); }),
            "window offset 2 is not a multiple of the element size 4");
  EXPECT_EQ(panic_message([&] { (void)counting_buffer(16).slice(4, 6).value().as_typed_slice<uint32_t>(); }),
            "window length 6 is not a multiple of the element size 4");
  // Here the window itself is fine, but the block's capacity of 10 is not a whole number of 4-byte
  // elements. Offset, length and capacity are all checked.
  std::vector<uint8_t> odd(8);
  odd.reserve(10);
  EXPECT_EQ(panic_message([&] { (void)IrBuffer::from_vec(std::move(odd)).as_typed_slice<uint32_t>(); }),
            "block capacity 10 is not a multiple of the element size 4");
  // A default buffer has no bytes, and gives an empty typed view instead of stopping.
  EXPECT_TRUE(IrBuffer().as_typed_slice<uint64_t>().empty());
  IrBuffer shared = buffer;
  // Typed writing unshares in the same way as byte writing, so the original still reads 4 and 5 as
  // 0x0504.
  shared.as_typed_mut_slice<uint16_t>()[0] = 0xFFFF;
  EXPECT_EQ(buffer.as_typed_slice<uint16_t>()[0], 0x0504);
  // A writer stops on a misaligned window whether or not its block is shared, and copies nothing.
  const IrBuffer block = counting_buffer(16);
  const struct {
    uint64_t offset, size;
    const char* stop;
  } misaligned[] = {{2, 8, "window offset 2 is not a multiple of the element size 4"},
                    {4, 6, "window length 6 is not a multiple of the element size 4"}};
  for (const auto& c : misaligned) {
    IrBuffer window = block.slice(c.offset, c.size).value();
    EXPECT_EQ(panic_message([&] { (void)window.as_typed_mut_slice<uint32_t>(); }), c.stop);
    // Still on the shared block, which shows that the window is checked before any copy is made.
    EXPECT_EQ(data_of(window), data_of(block));
  }
}

// Counts how often its block was released.
struct ReleaseCounter {
  // Points at a counter outside the block, which must outlive the last holder. The count is atomic
  // because the threaded test may release from any of its threads.
  std::atomic<int>* count;
  void operator()(std::byte*, uint64_t) noexcept { count->fetch_add(1); }
};

TEST(IrBuffer, AdoptedStorageIsReleasedOnceByTheLastHolder) {
  std::vector<uint32_t> words(3);
  words.reserve(5);
  const uint32_t* storage = words.data();
  const IrBuffer adopted = IrBuffer::from_vec(std::move(words));
  EXPECT_EQ(adopted.len(), 12U);
  // Length and capacity are in bytes: 3 elements in use are 12, and room for 5 is 20. Matching
  // addresses show that the storage is taken over rather than copied.
  EXPECT_EQ(adopted.memory().capacity, 20U);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(data_of(adopted)), storage);

  base::NdArray<int16_t> array = base::NdArray<int16_t>::filled({2, 3}, 5).value();
  const int16_t* elements = array.elements().data();
  const IrBuffer from_array = IrBuffer::from_vec(std::move(array).into_elements());
  EXPECT_EQ(reinterpret_cast<const int16_t*>(data_of(from_array)), elements);
  EXPECT_EQ(from_array.len(), 12U);

  const std::vector<uint8_t> nine(9, 1);
  // Copying bytes may leave spare room, here 16 for 9, unlike allocate, whose capacity equals the
  // request.
  EXPECT_EQ(IrBuffer::from_bytes(nine).memory().capacity, 16U);
  EXPECT_EQ(IrBuffer::from_bytes(std::vector<uint8_t>{}).memory().capacity, 0U);
  const std::vector<float> floats{1.5F, -2.0F};
  const IrBuffer copied = IrBuffer::from_slice(std::span<const float>(floats));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data_of(copied)) % 4096, 0U);
  EXPECT_EQ(copied.as_typed_slice<float>()[1], -2.0F);

  // Memory of another owner, given back through a one-shot action.
  std::atomic<int> releases = 0;
  std::vector<std::byte> lent(16);
  {
    IrBuffer whole =
        IrBuffer::on_memory(BufferMemory(BufferRelease::boxed(ReleaseCounter{&releases}), lent.data(), 16));
    EXPECT_EQ(whole.len(), 16U);
    const IrBuffer part = whole.slice(4, 4).value();
    // Clearing drops one holder only; the slice still keeps the whole block of 16 alive.
    whole.clear();
    EXPECT_EQ(releases.load(), 0);
    // The part still holds the lent block, so this write goes to a copy and the lent memory is not
    // released. The release comes when the part goes out of scope.
    IrBuffer writer = part;
    writer.as_mut_slice()[0] = 1;
    EXPECT_EQ(releases.load(), 0);
  }
  EXPECT_EQ(releases.load(), 1);
}

TEST(IrBuffer, LentMemoryKeepsItsOwnerInTheBlockUntilTheLastHolderAndReadOnlyIsNeverWritten) {
  for (const bool read_only : {false, true}) {
    std::vector<std::byte> lent(16, std::byte{5});
    const auto owner = std::make_shared<int>(0);
    std::vector<std::pair<std::byte*, uint64_t>> calls;
    {
      IrBuffer whole = IrBuffer::lent(
          [held = owner, &calls](std::byte* data, uint64_t size) noexcept { calls.emplace_back(data, size); },
          lent.data(), 16, read_only);
      EXPECT_EQ(whole.len(), 16U);
      EXPECT_EQ(whole.memory().read_only, read_only);
      // The release action holds the second reference to the owner, so the owner lives as long as
      // the block does.
      EXPECT_EQ(owner.use_count(), 2);
      IrBuffer part = whole.slice(4, 4).value();
      // The slice still shares the block, so the vector is a copy and nothing is handed back yet.
      EXPECT_EQ(IrBuffer::into_vec(std::move(whole)), std::vector<uint8_t>(16, 5));
      EXPECT_TRUE(calls.empty());
      // The only holder writes in place, unless the memory is read-only.
      part.as_mut_slice()[0] = 1;
      // The part starts at byte 4 of the block, so an in-place write shows up in lent[4]. For
      // read-only memory the write goes to a copy instead, and since the part was the last holder,
      // the memory is handed back at that moment, before the scope ends.
      EXPECT_EQ(data_of(part) == lent.data(), !read_only) << read_only;
      EXPECT_EQ(lent[4], read_only ? std::byte{5} : std::byte{1}) << read_only;
      EXPECT_EQ(calls.size(), read_only ? 1U : 0U) << read_only;
    }
    ASSERT_EQ(calls.size(), 1U) << read_only;
    // The owner gets the original address and the full size of 16, not the 4-byte window of the
    // last holder. The use count of 1 below shows that the release action itself is destroyed too.
    EXPECT_EQ(calls[0], std::make_pair(lent.data(), uint64_t{16}));
    EXPECT_EQ(owner.use_count(), 1);
    // Its only holder's bytes as a vector are a copy; the owner gets its memory back.
    const std::vector<uint8_t> bytes = IrBuffer::into_vec(IrBuffer::lent(
        [held = owner, &calls](std::byte* data, uint64_t size) noexcept { calls.emplace_back(data, size); },
        lent.data() + 8, 8, read_only));
    EXPECT_EQ(bytes, std::vector<uint8_t>(8, 5));
    EXPECT_EQ(calls.size(), 2U) << read_only;
    EXPECT_EQ(owner.use_count(), 1);
  }
}

TEST(IrBuffer, WritesThroughOneHolderStayThereAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr uint64_t kSize = 4096;
  std::atomic<int> releases = 0;
  std::vector<std::byte> lent(kSize, std::byte{0});
  std::vector<IrBuffer> copies;
  {
    // Scoped so that the copies are the only holders once the threads start. If the original lived
    // on, the release count would still be 0 at the end.
    const IrBuffer original =
        IrBuffer::on_memory(BufferMemory(BufferRelease::boxed(ReleaseCounter{&releases}), lent.data(), kSize));
    // Odd threads start from a window one byte into the block, so both whole blocks and slices are
    // copied while shared.
    for (int i = 0; i < kThreads; ++i) copies.push_back(i % 2 == 0 ? original : original.slice(1, kSize - 1).value());
  }
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      // Each thread uses its own buffer object, and only the block underneath is shared. The
      // vector is neither grown nor shrunk while the threads run.
      IrBuffer& mine = copies[static_cast<size_t>(id)];
      for (int round = 0; round < 50; ++round) {
        const IrBuffer kept = mine;  // shares, so the write below copies again
        // Each thread has its own band of 16 values, so a byte from another thread would be
        // noticed, and consecutive rounds differ. The largest is 7 x 16 + 15 = 127, which fits a
        // byte.
        const auto value = static_cast<uint8_t>(id * 16 + round % 16);
        for (uint8_t& byte : mine.as_mut_slice()) byte = value;
        for (const uint8_t byte : mine.as_slice()) failures += byte != value;
        // The bytes kept from the previous round must not show the new value. Round 0 is left out
        // because the lent bytes are zero and thread 0 also writes 0 first.
        for (const uint8_t byte : kept.as_slice()) failures += round > 0 && byte == value;
      }
      mine.clear();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(releases.load(), 1);
  // During the first write each thread still shares the lent block through its kept copy, so none
  // of them may write it in place.
  EXPECT_TRUE(std::ranges::all_of(lent, [](std::byte b) { return b == std::byte{0}; }));
}

TEST(IrBuffer, ReadsItsStoredForm) {
  const auto read = [](std::string_view text) { return base::testing::read_json_text<IrBuffer>(text); };
  EXPECT_EQ(bytes_of(read("[0, 255]").value()), (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(read("[]").value().len(), 0U);
  // Integers outside 0..255, fractions, other element types and non-arrays each have a message of
  // their own.
  EXPECT_EQ(base::json::to_string(read("[256]").error()), "value is out of bounds");
  EXPECT_EQ(base::json::to_string(read("[-1]").error()), "value is out of bounds");
  EXPECT_EQ(base::json::to_string(read("[1.5]").error()), "conversion not supported");
  EXPECT_EQ(base::json::to_string(read("[\"a\"]").error()), "invalid value (unsigned integer expected)");
  EXPECT_EQ(base::json::to_string(read("{}").error()), "invalid value (array expected)");
}

// Sets BUFFER_TRACE_LINE_LIMIT for one scope.
class TraceLimit {
 public:
  // The environment belongs to the whole process, so tests that render buffers must not run in
  // parallel threads with this. The destructor removes the variable and does not bring back an
  // earlier value.
  explicit TraceLimit(const char* value) { ::setenv("BUFFER_TRACE_LINE_LIMIT", value, 1); }
  ~TraceLimit() { ::unsetenv("BUFFER_TRACE_LINE_LIMIT"); }
};

TEST(IrBuffer, RendersItsBytesTwentyToALine) {
  const IrBuffer buffer = counting_buffer(45);
  const std::string line1 = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]\n";
  const std::string line2 = "[20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39]\n";
  const std::string line3 = "[40, 41, 42, 43, 44]\n";
  // The variable is read again on each rendering, so one lambda serves every limit below.
  const auto render = [&] { return fmt::format("{:?}", base::dbg(buffer)); };
  EXPECT_EQ(render(), line1 + line2 + line3);
  struct Case {
    const char* limit;
    std::string rendering;
  };
  // The dots appear only when lines are left out: a limit of 2 cuts the third line and 0 cuts them
  // all, while 3 matches the line count and prints in full. A leading plus sign is accepted, and
  // so is the largest 64-bit value.
  for (const Case& c : {Case{"2", line1 + line2 + "......\n"}, Case{"0", "......\n"}, Case{"+3", line1 + line2 + line3},
                        Case{"18446744073709551615", line1 + line2 + line3}}) {
    const TraceLimit limit(c.limit);
    EXPECT_EQ(render(), c.rendering) << c.limit;
  }
  struct Failure {
    const char* limit;
    std::string message;
  };
  // The two long inputs ending in x show the order of checks. Twenty nines exceed 2^64 - 1 before
  // the x is reached, so the size is reported; 18446744073709551615 just fits, so the x is. A lone
  // sign counts as an invalid digit, and the last value is not valid UTF-8.
  for (const Failure& f : {
           Failure{"-1", "BUFFER_TRACE_LINE_LIMIT:-1 cannot be parsed: invalid digit found in string"},
           Failure{"3x", "BUFFER_TRACE_LINE_LIMIT:3x cannot be parsed: invalid digit found in string"},
           Failure{"", "BUFFER_TRACE_LINE_LIMIT: cannot be parsed: cannot parse integer from empty string"},
           Failure{"1234567890123456789012345",
                   "BUFFER_TRACE_LINE_LIMIT:1234567890123456789012345 cannot be "
                   "parsed: number too large to fit in target type"},
           Failure{"+", "BUFFER_TRACE_LINE_LIMIT:+ cannot be parsed: invalid digit found in string"},
           // Read digit by digit: whichever fault comes first is the one reported.
           Failure{"99999999999999999999x",
                   "BUFFER_TRACE_LINE_LIMIT:99999999999999999999x cannot be "
                   "parsed: number too large to fit in target type"},
           Failure{"18446744073709551615x",
                   "BUFFER_TRACE_LINE_LIMIT:18446744073709551615x cannot be parsed: invalid digit found in string"},
           Failure{"\xff", "value of BUFFER_TRACE_LINE_LIMIT is not a string"},
       }) {
    // Declared inside the loop body, so the variable is removed before the next limit is set.
    const TraceLimit limit(f.limit);
    EXPECT_EQ(panic_message(render), f.message) << f.limit;
  }
}

}  // namespace
}  // namespace npu_ir_common
