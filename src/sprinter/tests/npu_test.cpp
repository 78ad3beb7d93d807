// Cores, their DRAM and copies on the emulated platform: the core table, neighbours, DRAM
// spans and out-of-memory errors, NPU buffers, round trips between host and device memory,
// copies staged through the host and copies between peer cores, and commands that hold their
// memory after their copy was abandoned.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async/task.h"
#include "base/debug.h"
#include "emulated_cores.h"
#include "host_support.h"
#include "pert-ipc/insts.h"
#include "program_support.h"
#include "sprinter/buffer/copy.h"
#include "sprinter/npu/span.h"

namespace sprinter {
namespace {

using base::async::Task;
using T = BufferElementType;
using test::bytes_of;
using test::core;

// Chips 0 and 1 serve the peer cores (peers span whole chips); single cores live on chip 2.
constexpr NpuDevice kCore{2, 1, 1};
// Shares the chip with kCore but no PE. The tests below find these two neither peered nor
// memory-unified, so a copy from one to the other has to pass through the host.
constexpr NpuDevice kOtherCore{2, 2, 2};

using test::run;
using test::text_of;

// The outcome of a direct copy: whether it moved the bytes, or its error.
std::string direct(const base::Result<bool, NpuError>& moved) {
  // "false" is not a failure: it means that no direct path exists and nothing was moved, so the
  // caller has to stage the copy. Only an error prints its own text.
  return moved ? (*moved ? "true" : "false") : fmt::format("{}", moved.error());
}

// The standard fixes the output sequence of mt19937, so a seed yields the same bytes on every run
// and platform. Each byte is the low eight bits of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

// Throws instead of asserting, because the fatal gtest assertions only work in functions that
// return void. The final slice cuts the buffer to the requested length, since an allocation may be
// longer: ten F32 elements come back as 64.
Buffer npu_buffer(T ty, uint64_t len, const NpuDevice& device) {
  test::core(device);
  base::Result<Buffer, AllocError> buffer = Buffer::allocate(ty, len, device);
  if (!buffer) throw std::runtime_error(fmt::format("{}", buffer.error()));
  return buffer->slice(0, len);
}

// The handle sits in an optional so that the test can drop it midway. Asking again for the very
// same range returns the same core, while a range that merely overlaps it is refused: 5 to 5
// shares PE 5 with 4 to 5, and 4 to 4 shares PE 4.
TEST(CoreTable, OneCorePerRangeWhileItLives) {
  std::optional<NpuCore> pair(core({2, 4, 5}));
  EXPECT_EQ(*pair, core({2, 4, 5}));
  const base::Result<NpuCore, NpuError> overlapping = core_for_device({2, 5, 5});
  ASSERT_FALSE(overlapping);
  EXPECT_EQ(fmt::format("{}", overlapping.error()),
            "One or more cores in `npu:2:5` are already in use, possibly fused");
  EXPECT_EQ(fmt::format("{}", core_for_device({2, 4, 4}).error()),
            "One or more cores in `npu:2:4` are already in use, possibly fused");
  pair.reset();
  // Each of these three handles is a temporary that dies with its statement. Were one kept in a
  // variable, the next overlapping range would be refused as in use.
  EXPECT_EQ(core({2, 4, 5})->device(), NpuDevice({2, 4, 5})) << "a released range opens again";
  EXPECT_EQ(core({2, 5, 5})->device(), NpuDevice({2, 5, 5})) << "so does one that shares a PE with it";
  EXPECT_EQ(core({2, 4, 5})->device(), NpuDevice({2, 4, 5})) << "and the first again";
  // This refusal concerns the shape of the range and not its use: the test holds no core at this
  // point, and 4 to 5, which is just as wide, was accepted above.
  EXPECT_EQ(fmt::format("{}", core_for_device({2, 1, 2}).error()),
            "Device 2 doesn't support the core range Range((1, 2))");
}

TEST(CoreTable, NeighboursAreSetOnceOrFixedEmptyByTheFirstQuery) {
  const NpuCore one = core(kCore);
  const NpuCore other = core(kOtherCore);
  // Must come before the queries below. Printing leaves the neighbour table uninitialised, whereas
  // the queries settle it as empty, after which set_neighbors returns false and changes nothing.
  EXPECT_EQ(fmt::format("{:?}", base::dbg(*one)), "Core { device: Device::npu(2, 1), neighbors: OnceCell(<uninit>) }");
  EXPECT_TRUE(one->is_memory_unified_with(*one));
  EXPECT_FALSE(one->is_peered_with(*one));
  EXPECT_FALSE(one->is_peered_with(*other));
  EXPECT_FALSE(one->set_neighbors({{kOtherCore, Neighbor{other, false}}})) << "the query fixed the table";
  EXPECT_EQ(fmt::format("{:?}", base::dbg(*one)), "Core { device: Device::npu(2, 1), neighbors: {} }");
  EXPECT_EQ(fmt::format("{:?}", base::dbg(Neighbor{other, true})), "Neighbor { core: (Weak), memory_unified: true }");
}

// Two hosts are unified when their flags match, whatever their index or kind. Cores are unified
// with themselves or with a neighbour set up that way. A device without a bound core is unified
// with nothing here, not even with a copy of itself.
TEST(DeviceRef, MemoryUnifiedWith) {
  const NpuCore one = core(kCore);
  const auto [unified, unified_other] = test::unified_cores();
  const DeviceRef host(HostRef{CpuAlloc::Auto, 0, 0});
  const DeviceRef unbound(NpuDevice{0, 1, 1});
  const struct {
    const char* what;
    DeviceRef a;
    DeviceRef b;
    bool unified;
  } cases[] = {
      {"hosts of other indices and kinds, equal flags", host, HostRef{CpuAlloc::HugePage, 3, 0}, true},
      {"hosts of other flags", host, HostRef{CpuAlloc::Auto, 0, 1}, false},
      {"an unbound device and a copy of it", unbound, unbound, false},
      {"the host and a core", host, one, false},
      {"a core and the host", one, host, false},
      {"a core and an unbound device of its own range", one, NpuDevice(kCore), false},
      {"two references to one core", one, one, true},
      {"two cores that share their memory", unified, unified_other, true},
      {"two cores that do not", one, core(kOtherCore), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_memory_unified_with(c.a, c.b), c.unified) << c.what;
}

// Follows the free byte count through a fixed order of allocations, so a step inserted in the
// middle shifts the later numbers. With F bytes free at first, the 4096-byte span and the 1-byte
// span, rounded to 256, leave F - 4352.
TEST(DramSpans, AllocateFreeAndRunOutOfMemory) {
  const NpuCore npu = core(kCore);
  const NpuAllocator& dram = npu->allocator();
  const uint64_t total = dram.dram_size();
  const uint64_t free_before = dram.available();
  std::optional<GuardedSpan> span(*GuardedSpan::allocate(npu, 4096));
  EXPECT_EQ(fmt::format("{:?}", base::dbg(*span)),
            fmt::format("<GuardedSpan(DRAM) 0x1000 [{:#x}..{:x}) @ npu:2:1>", span->addr(), span->addr() + 0x1000));
  const GuardedSpan small = *GuardedSpan::allocate(npu, 1);
  EXPECT_EQ(dram.available(), free_before - 4096 - 256) << "sizes round to the DRAM alignment";

  // Asks for the whole DRAM while 4352 bytes of it are taken, so it cannot fit. The short message
  // is the error itself; the byte counts come from its chain of causes.
  const base::Result<GuardedSpan, NpuError> refused = GuardedSpan::allocate(npu, total);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), "Out of memory");
  EXPECT_EQ(
      error_causes(refused.error()),
      std::vector<std::string>{fmt::format(
          "cannot allocate {:#x} bytes of memory from NPU DRAM, in which only {:#x} out of {:#x} bytes are available",
          total, free_before - 4096 - 256, total)});
  // Rounding the largest 64-bit value up to a multiple of 256 would overflow to 0, and a request
  // of 0 bytes would seem to fit. The next check shows that refused requests leave the count
  // unchanged.
  EXPECT_FALSE(GuardedSpan::allocate(npu, std::numeric_limits<uint64_t>::max())) << "the rounded size never wraps";
  EXPECT_EQ(dram.available(), free_before - 4096 - 256);
  span.reset();
  EXPECT_EQ(dram.available(), free_before - 256) << "a dropped span gives its bytes back";
  EXPECT_EQ(dram.largest_free_block(), free_before - 4096 - 256) << "behind the small span";
  // Takes everything behind the small span. What stays free is the 4096-byte hole at the start,
  // which largest_free_block() reports as 0 although the allocation after it succeeds there, so
  // that value is no upper bound on what can be allocated.
  const GuardedSpan rest = *GuardedSpan::allocate(npu, dram.largest_free_block());
  EXPECT_EQ(dram.available(), 4096u);
  EXPECT_EQ(dram.largest_free_block(), 0u) << "the hole the dropped span left at the start lies between no blocks";
  const GuardedSpan hole = *GuardedSpan::allocate(npu, 4096);
  EXPECT_EQ(dram.available(), 0u);
  // One byte needs a full 0x100 after rounding. The spans `small`, `rest` and `hole` must still be
  // alive here, as together they fill the DRAM. A buffer allocation joins the error and its cause
  // into one line.
  EXPECT_EQ(fmt::format("{}", Buffer::allocate(T::U8, 1, kCore).error()),
            fmt::format("Out of memory: cannot allocate 0x100 bytes of memory from NPU DRAM, in which only 0x0 out of "
                        "{:#x} bytes are available",
                        total));
}

TEST(NpuBuffers, LiveInDramAndAreNotReachedFromTheHost) {
  // The comma operator opens the core first, and that temporary handle lives until the end of the
  // full statement, so the core is open while the buffer is allocated. Ten F32 elements take 40
  // bytes, rounded to 256, hence the length of 64.
  const Buffer buffer = *Buffer::allocate(T::F32, 10, (core(kCore), Device(kCore)));
  EXPECT_EQ(buffer.len(), 64u);
  const std::string shown = fmt::format("<Buffer 64*f32 @ npu:2:1 {:#x}>", buffer.storage()->ptr());
  EXPECT_EQ(fmt::format("{}", buffer), shown);
  EXPECT_EQ(fmt::format("{:.8}", buffer), shown) << "no contents from device memory";
  EXPECT_EQ(fmt::format("{}", buffer.try_read_host().error()), "Non-CPU device `npu:2:1` cannot be directly accessed");
  EXPECT_TRUE(buffer.try_write()) << "the refused host view took no permit";
  EXPECT_EQ(DeviceRef(*buffer.storage()->device_ref().core()).device_id(), 0x01010201u);
  // Compares the pointers, not the printed devices: the id has to lead back to the very core
  // object that the buffer refers to.
  EXPECT_EQ((*DeviceRef::from_device_id(0x01010201u)).core()->get(), buffer.storage()->device_ref().core()->get());
  EXPECT_EQ(DeviceRef::from_device_id(0x00000300u)->device(), Device(CpuDevice{3, 0}));
}

TEST(NpuCopies, HostToDeviceRoundTripsKeepEveryByte) {
  const struct {
    T ty;
    uint64_t len;
  } cases[] = {{T::U8, 1}, {T::F32, 1000}, {T::BF16, 3}, {T::U8, (1 << 20) + 7}};
  // A new seed for each case keeps bytes left in device memory by an earlier case from passing as
  // the right ones. The cases take 1, 4000, 6 and 1048583 bytes, none a multiple of the 256-byte
  // DRAM alignment.
  uint32_t seed = 1;
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = random_bytes(c.len * element_size(c.ty), seed++);
    const Buffer host = test::host_buffer(bytes, c.ty);
    const Buffer device = npu_buffer(c.ty, c.len, kCore);
    EXPECT_EQ(text_of(run(copy_from(device, HeldLock::NotHeld, host, HeldLock::NotHeld))), "<ok>");
    EXPECT_TRUE(host.try_write() && device.try_write()) << "a finished copy holds no lock";
    const Buffer back = *copy_to_host_blocking(device);
    EXPECT_EQ(back.len(), c.len) << "exactly the source's length, although its allocation was rounded";
    EXPECT_EQ(bytes_of(back), bytes);
  }
}

TEST(NpuCopies, WithoutADirectPathThroughATemporaryHostBuffer) {
  const std::vector<uint8_t> bytes = random_bytes(4096, 7);
  const Buffer first = npu_buffer(T::U8, 4096, kCore);
  EXPECT_EQ(text_of(run(copy_from(first, HeldLock::NotHeld, test::host_buffer(bytes), HeldLock::NotHeld))), "<ok>");
  const Buffer same_core = npu_buffer(T::U8, 4096, kCore);
  const Buffer other_core = npu_buffer(T::U8, 4096, kOtherCore);
  // Chains the copies from buffer to buffer and compares only the last one with the original
  // bytes, which suffices because a byte lost at any hop would show up there.
  EXPECT_EQ(text_of(run(copy_from(same_core, HeldLock::NotHeld, first, HeldLock::NotHeld))), "<ok>");
  EXPECT_EQ(text_of(run(copy_from(other_core, HeldLock::NotHeld, same_core, HeldLock::NotHeld))), "<ok>");
  EXPECT_EQ(bytes_of(*copy_to_host_blocking(other_core)), bytes);
  const Buffer again = *copy_to_device_blocking(first, Device(kCore));
  EXPECT_NE(again.storage(), first.storage());
  EXPECT_EQ(again.len(), 4096u);
  EXPECT_EQ(bytes_of(*copy_to_host_blocking(again)), bytes) << "a new buffer on the same core";

  // No direct path, and the dispatcher says so without moving anything.
  LockToken none;
  // Both tokens are empty, as the test holds no lock on either storage. The addresses belong to
  // two cores that are not peers, so the dispatcher has to answer "false" rather than an error.
  LockToken none_either;
  const CopySide from{first.storage(), first.address()};
  const CopySide to{other_core.storage(), other_core.address()};
  EXPECT_EQ(direct(run(copy_between_devices(from, to, 16, none, none_either))), "false");
}

TEST(NpuCopies, UnboundDevicesMoveNothing) {
  const Buffer host = test::host_buffer(test::counting(16));
  const Buffer unbound(Storage::create(*Cache::allocate(T::U8, 0, NpuDevice{5, 0, 0})));
  EXPECT_EQ(text_of(run(copy_from(unbound.slice(0, 0), HeldLock::NotHeld, host.slice(0, 0), HeldLock::NotHeld))),
            "<ok>");
  LockToken src_slot;
  LockToken dest_slot;
  const CopySide from{host.storage(), host.address()};
  const CopySide to{unbound.storage(), 0};
  // Reports "true" although the destination has no bytes at all, so for an unbound device a
  // successful result does not prove that data arrived. The 16 passed here is larger than the
  // empty buffer on purpose of the check: nothing may be touched.
  EXPECT_EQ(direct(run(copy_between_devices(from, to, 16, src_slot, dest_slot))), "true");
  EXPECT_EQ(bytes_of(host), test::counting(16));
}

TEST(NpuCopies, BetweenPeerCoresInOneCommand) {
  // The two handles keep the peer cores open for the whole test. The cores are peers without
  // unified memory, so the bytes really have to travel from one chip to the other.
  const auto [first, second] = test::peer_cores();
  EXPECT_TRUE(first->is_peered_with(*second));
  EXPECT_FALSE(first->is_memory_unified_with(*second));

  const std::vector<uint8_t> bytes = random_bytes(1000, 3);
  const Buffer source = npu_buffer(T::U8, 1000, NpuDevice::whole_chip(0));
  const Buffer target = npu_buffer(T::U8, 1000, NpuDevice::whole_chip(1));
  EXPECT_EQ(text_of(run(copy_from(source, HeldLock::NotHeld, test::host_buffer(bytes), HeldLock::NotHeld))), "<ok>");
  LockToken src_slot;
  LockToken dest_slot;
  const CopySide from{source.storage(), source.address()};
  const CopySide to{target.storage(), target.address()};
  // Calls the dispatcher itself instead of copy_from, which would also succeed by staging through
  // the host. Only "true" shows that the direct path was taken.
  EXPECT_EQ(direct(run(copy_between_devices(from, to, 1000, src_slot, dest_slot))), "true");
  EXPECT_EQ(bytes_of(*copy_to_host_blocking(target)), bytes);
}

TEST(NpuCopies, SpansNameTheAddressesAndTheSizeBeforeTheOperation) {
  const auto [first, second] = test::peer_cores();
  const Buffer source = npu_buffer(T::U8, 256, NpuDevice::whole_chip(0));
  const Buffer target = npu_buffer(T::U8, 256, NpuDevice::whole_chip(1));
  // Has to exist before the first copy, or the span of that copy would be missed. The three copies
  // that follow each go a different way: host to device, device to peer, device to host.
  const test::EventCapture spans;
  ASSERT_EQ(
      text_of(run(copy_from(source, HeldLock::NotHeld, test::host_buffer(test::counting(256)), HeldLock::NotHeld))),
      "<ok>");
  LockToken src_slot;
  LockToken dest_slot;
  ASSERT_EQ(direct(run(copy_between_devices({source.storage(), source.address()}, {target.storage(), target.address()},
                                            256, src_slot, dest_slot))),
            "true");
  EXPECT_EQ(bytes_of(*copy_to_host_blocking(target)), test::counting(256));
  const struct {
    const char* span;
    const char* fields;
  } cases[] = {
      {"copy_from_host", "dest name cat"},
      {"copy_to_device", "src dest bytes name cat"},
      {"copy_to_host", "src name cat"},
  };
  // The expected vector has one element, so each span must occur exactly once. A further copy in
  // this test would break the comparison.
  for (const auto& c : cases) EXPECT_EQ(spans.fields_of(c.span), std::vector<std::string>{c.fields}) << c.span;
}

TEST(NpuCopies, ACommandHoldsWhatItUsesUntilItEndsOnTheDevice) {
  const NpuCore npu = core(kCore);
  auto probe = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = probe;
  device_runtime::Commands waiting = device_runtime::Commands::single(
      device_runtime::device_command::Execute{pert_ipc::Program{{}, pert_ipc::PertInst::with_len_3(0x40'0000'0123)}});
  // Moves the probe into the execution, so the test keeps only the weak pointer. From here on the
  // probe lives exactly as long as something in the execution still owns it.
  base::async::JoinHandle<base::Result<void, NpuError>> abandoned =
      base::async::spawn(base::async::shared_runtime(), npu->execute(std::move(waiting), std::move(probe)));
  abandoned.abort();
  EXPECT_FALSE(run(abandoned.join())) << "the copy was abandoned";
  EXPECT_FALSE(watched.expired()) << "the command on the device still holds its memory";
  // Polls for at most 500 times 10 ms, about five seconds, and stops as soon as the memory is
  // released. The loop itself does not fail; the check after it does.
  for (int i = 0; i < 500 && !watched.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watched.expired()) << "and lets go of it once it has ended";
}

// Memory the test lends to a storage: nothing to give back.
class Borrowed final : public Proxy {
 public:
  // No allocator handed out this address range, so the cache is forgotten instead of being
  // returned to one.
  void release(Cache cache) override { cache.forget(); }
  std::string describe() const override { return "borrowed"; }
};

TEST(NpuCopies, DeviceFailuresAreNpuErrors) {
  const Buffer device = npu_buffer(T::U8, 16, kCore);
  // 16 bytes past the end of the emulated DRAM.
  const Buffer outside(Storage::create(Cache(device.storage()->device_ref(), 0xC'0000'0000, 16, 16, T::U8), true,
                                       std::make_shared<Borrowed>()));
  const Buffer host = test::host_buffer(test::counting(16));
  // The unreadable range is the source, so the failure occurs while the host buffer is already
  // involved as the destination. The checks leave out the address in the middle of the message.
  const std::string failed = text_of(run(copy_from(host, HeldLock::NotHeld, outside, HeldLock::NotHeld)));
  EXPECT_TRUE(failed.starts_with("short read at 0x")) << failed;
  EXPECT_TRUE(failed.ends_with(": 0 of 16 bytes")) << failed;
  EXPECT_TRUE(host.try_write()) << "the host side is unlocked when the failure returns";
}

}  // namespace
}  // namespace sprinter
