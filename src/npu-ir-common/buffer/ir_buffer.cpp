#include "npu-ir-common/buffer/ir_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/panic.h"
#include "base/utf8.h"

namespace npu_ir_common {

namespace {

constexpr std::string_view kTraceLineLimit = "BUFFER_TRACE_LINE_LIMIT";
constexpr uint64_t kDefaultTraceLines = 1000000;
constexpr uint64_t kBytesPerTraceLine = 20;

// The end of [offset, offset + len) within a block of `capacity` bytes, or a stop.
uint64_t checked_end(uint64_t offset, uint64_t len, uint64_t capacity, std::string_view what) {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, len, &end) || end > capacity) {
    base::panic(fmt::format("{} {}..{}+{} lies outside the block of {} bytes", what, offset, offset, len, capacity));
  }
  return end;
}

// The line limit of the rendering, read at every rendering.
uint64_t trace_line_limit() {
  const char* value = std::getenv(kTraceLineLimit.data());
  if (value == nullptr) return kDefaultTraceLines;
  const std::string_view text(value);
  if (!base::is_valid_utf8(text)) base::panic(fmt::format("value of {} is not a string", kTraceLineLimit));
  // Only an empty text is empty: a lone "+" holds no digit. The digits are read in turn, so
  // the first fault met is the one reported.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::string_view failure;
  uint64_t limit = 0;
  if (text.empty()) failure = "cannot parse integer from empty string";
  if (failure.empty() && digits.empty()) failure = "invalid digit found in string";
  for (const char c : failure.empty() ? digits : std::string_view()) {
    if (c < '0' || c > '9') {
      failure = "invalid digit found in string";
      break;
    }
    if (__builtin_mul_overflow(limit, uint64_t{10}, &limit) ||
        __builtin_add_overflow(limit, static_cast<uint64_t>(c - '0'), &limit)) {
      failure = "number too large to fit in target type";
      break;
    }
  }
  if (!failure.empty()) base::panic(fmt::format("{}:{} cannot be parsed: {}", kTraceLineLimit, text, failure));
  return limit;
}

}  // namespace

IrBuffer IrBuffer::allocate(uint64_t size) {
  return IrBuffer(SharedMemory(allocate_block(size, BlockContents::Zeroed)), 0, size);
}

IrBuffer IrBuffer::on_memory(BufferMemory memory) {
  const uint64_t capacity = memory.capacity;
  return IrBuffer(SharedMemory(std::move(memory)), 0, capacity);
}

BufferMemory& IrBuffer::make_mut() {
  if (!mem_.is_unique() || mem_.is_null() || mem_.memory().read_only) {
    // Only the window is copied: nothing outside it is reachable through this buffer.
    SharedMemory own(allocate_block(len_, BlockContents::Uninitialised));
    if (len_ != 0) std::memcpy(own.memory_for_writing().ptr, window_data(), len_);
    mem_ = std::move(own);
    offset_ = 0;
  }
  return mem_.memory_for_writing();
}

const std::byte* IrBuffer::window_data() const {
  const BufferMemory& block = memory();
  checked_end(offset_, len_, block.capacity, "window");
  return len_ == 0 ? block.ptr : block.ptr + offset_;
}

std::span<const uint8_t> IrBuffer::as_slice() const { return {reinterpret_cast<const uint8_t*>(window_data()), len_}; }

std::span<uint8_t> IrBuffer::as_mut_slice() {
  make_mut();
  return {reinterpret_cast<uint8_t*>(const_cast<std::byte*>(window_data())), len_};
}

void IrBuffer::check_element_window(size_t width) const {
  if (offset_ % width != 0) {
    base::panic(fmt::format("window offset {} is not a multiple of the element size {}", offset_, width));
  }
  if (len_ % width != 0) {
    base::panic(fmt::format("window length {} is not a multiple of the element size {}", len_, width));
  }
}

const std::byte* IrBuffer::typed_window(size_t width, size_t alignment) const {
  const BufferMemory& block = memory();
  check_element_window(width);
  if (block.capacity % width != 0) {
    base::panic(fmt::format("block capacity {} is not a multiple of the element size {}", block.capacity, width));
  }
  const std::byte* data = window_data();
  if (reinterpret_cast<uintptr_t>(data) % alignment != 0) {
    base::panic(fmt::format("window data is not aligned to {} bytes", alignment));
  }
  return data;
}

void IrBuffer::set_len(uint64_t size) {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset_, size, &end) || end > memory().capacity) {
    base::panic_assertion_failed("self.offset + size <= self.mem.capacity");
  }
  if (size > len_) {
    // The grown part may hold bytes of whoever used the memory before: it reads as zeros.
    const uint64_t old_len = len_;
    if (mem_.is_unique() && !mem_.is_null() && !mem_.memory().read_only) {
      std::memset(mem_.memory_for_writing().ptr + offset_ + old_len, 0, size - old_len);
    } else {
      SharedMemory own(allocate_block(size, BlockContents::Zeroed));
      if (old_len != 0) std::memcpy(own.memory_for_writing().ptr, window_data(), old_len);
      mem_ = std::move(own);
      offset_ = 0;
    }
  }
  len_ = size;
}

base::Result<IrBuffer, base::Report> IrBuffer::slice(uint64_t offset, uint64_t size) const {
  uint64_t end = 0;
  VL_ENSURE(!__builtin_add_overflow(offset, size, &end) && end <= len_, "offset + size <= self.len");
  return IrBuffer(mem_, offset_ + offset, size);
}

void IrBuffer::clear() {
  mem_ = SharedMemory();
  offset_ = 0;
  len_ = 0;
}

void IrBuffer::copy_from(const IrBuffer& source, uint64_t source_offset, uint64_t count, uint64_t destination_offset) {
  const std::byte* from = source.window_data();
  checked_end(source_offset, count, source.len_, "source range");
  // A distinct source keeps its block alive, also when this buffer leaves a block they share.
  // A copy within one buffer reads the window it writes: make_mut may have let go of the old
  // block (read-only memory of its only holder), and the new one holds the same bytes.
  make_mut();
  if (&source == this) from = window_data();
  checked_end(destination_offset, count, len_, "destination range");
  if (count != 0) {
    std::memmove(mem_.memory_for_writing().ptr + offset_ + destination_offset, from + source_offset, count);
  }
}

void IrBuffer::fmt_trace(std::string& out) const {
  if (len_ == 0) {
    out += "empty";
    return;
  }
  const uint64_t limit = trace_line_limit();
  const std::span<const uint8_t> bytes = as_slice();
  uint64_t lines = 0;
  for (uint64_t start = 0; start < bytes.size() && lines < limit; start += kBytesPerTraceLine, ++lines) {
    fmt::format_to(std::back_inserter(out), "[{}]\n",
                   fmt::join(bytes.subspan(start, std::min(kBytesPerTraceLine, bytes.size() - start)), ", "));
  }
  uint64_t shown = 0;
  if (!__builtin_mul_overflow(limit, kBytesPerTraceLine, &shown) && len_ > shown) out += "......\n";
}

bool debug_fmt(base::DebugWriter& writer, const IrBuffer& buffer) {
  std::string text;
  buffer.fmt_trace(text);
  return writer.write(text);
}

base::Result<IrBuffer, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<IrBuffer>) {
  if (!value.is_array()) return base::unexpected(base::json::ReadError::wrong_kind("array"));
  return IrBuffer::from_vec(VL_TRY(base::json::read<std::vector<uint8_t>>(value)));
}

}  // namespace npu_ir_common
