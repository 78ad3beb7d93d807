/*
 * Does the bounds arithmetic and debug texts for DRAM ranges, and ties allocations to an owner.
 * GuardedSpan::allocate gets its range from allocate_dram, and release hands it back through the
 * same core's allocator. A non-null core_ marks ownership: moving a GuardedSpan empties it in the
 * source, so each range is released by one owner.
 */
#include "sprinter/npu/span.h"

#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "base/event.h"
#include "sprinter/npu/core.h"

namespace sprinter {

namespace {

constexpr const char* kSpanTarget = "velmora_sprinter::npu::span";

// Below 100 in decimal, from 100 on in hexadecimal with the prefix.
std::string count_text(uint64_t value) { return value < 100 ? fmt::format("{}", value) : fmt::format("{:#x}", value); }

// Leaves off the closing ">" so that a caller can add its own ending, as GuardedSpan does with its
// device.
std::string span_text(std::string_view kind, uint64_t start, uint64_t size) {
  return fmt::format("<{}(DRAM) {} [{:#x}..{:x})", kind, count_text(size), start, start + size);
}

}  // namespace

bool debug_fmt(base::DebugWriter& writer, const Subspan& subspan) {
  return writer.write(fmt::format("{:#x}+{:x}", subspan.offset, subspan.size));
}

bool debug_fmt(base::DebugWriter& writer, const Span& span) {
  return writer.write(span_text("Span", span.start, span.size) + ">");
}

Span Span::slice(const Subspan& subspan) const {
  // The size is compared before it is subtracted, so the subtraction cannot wrap. In a span of
  // 0x100 bytes, offset 0xf0 with size 0x20 fails because 0xf0 exceeds 0xe0.
  const bool fits = base::checked_add(start, subspan.offset).has_value() && subspan.size <= size &&
                    subspan.offset <= size - subspan.size;
  if (!fits) base::panic(fmt::format("{:?}.slice({:?}) out of bounds", base::dbg(*this), base::dbg(subspan)));
  return Span{start + subspan.offset, subspan.size};
}

uint64_t Span::offset(uint64_t offset) const {
  // The end itself is refused, so an empty span has no valid offset.
  if (offset >= size) base::panic(fmt::format("{:?}.offset({:#x}) out of bounds", base::dbg(*this), offset));
  return start + offset;
}

// Makes no bounds check of its own, unlike slice; `start` and `end` are relative to the parent,
// while `address` is absolute.
PlacedSubspan PlacedSubspan::of(const Span& parent, const Subspan& subspan) {
  return PlacedSubspan{parent.start + subspan.offset, subspan.size, parent.start, subspan.offset,
                       subspan.offset + subspan.size, parent.size};
}

bool debug_fmt(base::DebugWriter& writer, const PlacedSubspan& placed) {
  return writer.write(fmt::format("{:#x}+{:x} {{{:#x}+[{:#x}..{:x})/{:x}}}", placed.address, placed.size,
                                  placed.parent_address, placed.start, placed.end, placed.parent_size));
}

base::Result<uint64_t, NpuError> allocate_dram(const Core& core, uint64_t bytes) {
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", "allocate");
  if (span.is_enabled()) {
    span.field("name", "Span::allocate")
        .field("cat", "Sprinter")
        .field("device", fmt::format("{}", core.device()))
        .field("bytes", bytes);
  }
  const base::log::SpanGuard entered = span.enter();
  VL_TRACE(kSpanTarget, "Allocating {:#x} bytes of {} memory to core {}", bytes, "DRAM", core.device());
  base::Result<uint64_t, device_runtime::DeviceError> addr = core.allocator().allocate(bytes);
  if (addr) return *addr;
  const auto* refused = std::get_if<device_runtime::device_error::Allocate>(&addr.error());
  // Only an allocation refusal becomes OutOfMemory; other error kinds count as a broken invariant.
  if (refused == nullptr) base::panic_unreachable(fmt::format("Unexpected error type {:?}", base::dbg(addr.error())));
  const uint64_t total = core.allocator().dram_size();
  // The cap keeps the free amount from wrapping: a used count above the total reports 0 free.
  return base::unexpected(NpuError(
      npu_error::OutOfMemory{OutOfMemoryError{kNpuDram, bytes, 0, total - std::min(refused->used, total), total}}));
}

base::Result<GuardedSpan, NpuError> GuardedSpan::allocate(NpuCore core, uint64_t bytes) {
  const uint64_t addr = VL_TRY(allocate_dram(*core, bytes));
  return GuardedSpan(std::move(core), addr, bytes);
}

GuardedSpan::GuardedSpan(GuardedSpan&& other) noexcept
    : core_(std::move(other.core_)), addr_(other.addr_), size_(other.size_) {}

GuardedSpan& GuardedSpan::operator=(GuardedSpan&& other) noexcept {
  // Without this test a self-assignment would free the range it is meant to keep.
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    addr_ = other.addr_;
    size_ = other.size_;
  }
  return *this;
}

GuardedSpan::~GuardedSpan() { release(); }

void GuardedSpan::release() noexcept {
  if (!core_) return;
  base::Result<uint64_t, device_runtime::DeviceError> freed = core_->allocator().free(addr_);
  // A destructor cannot stop the operation: the broken invariant is reported and the range
  // stays taken.
  if (!freed) {
    VL_ERROR(kSpanTarget, "called `Result::unwrap()` on an `Err` value: {:?}",
             base::dbg(NpuError::runtime(std::move(freed).error())));
  }
  // Comes after the free, because this may be the last handle to the core whose allocator was just
  // used. It also turns a later release into a no-op.
  core_.reset();
}

// Needs a span that still holds its core, so not one that was moved from.
bool debug_fmt(base::DebugWriter& writer, const GuardedSpan& span) {
  return writer.write(span_text("GuardedSpan", span.addr_, span.size_) + fmt::format(" @ {}>", span.core_->device()));
}

}  // namespace sprinter
