// The compact display of buffers and buffer locks.
#include <fmt/ranges.h>

#include <numeric>

#include "sprinter/buffer/buffer.h"

namespace sprinter {

namespace {

// Below 100 in decimal, from 100 on in lower-case hexadecimal with the prefix.
std::string count(uint64_t value) { return value < 100 ? fmt::format("{}", value) : fmt::format("{:#x}", value); }

// The storage's size: its capacity when its length fills it, else "(L+C-L)".
std::string storage_size(uint64_t len, uint64_t cap) {
  if (len == cap) return count(cap);
  if (cap < 100) return fmt::format("({}+{})", len, cap - len);
  return fmt::format("({:#x}+{:x})", len, cap - len);
}

std::string window(const Buffer& buffer) {
  const Storage& storage = *buffer.storage();
  const uint64_t start = buffer.start();
  const uint64_t end = start + buffer.len();
  const uint64_t cap = storage.cap();
  // An empty window at the start shows, also over an empty storage.
  if (start == 0 && end == 0) return " ()/" + storage_size(storage.len(), cap);
  if (start == 0 && end == cap) return "";
  const std::string size = storage_size(storage.len(), cap);
  return fmt::format(" [{}..{})/{}", start == 0 ? "" : count(start), end == cap ? "" : count(end), size);
}

std::string attributes(const Buffer& buffer) {
  const Storage& storage = *buffer.storage();
  std::vector<std::string> shown;
  if (!storage.writable()) shown.emplace_back("r/o");
  if (const HostRef* host = storage.alloc_device_ref().host(); host && host->alloc == CpuAlloc::HugePage) {
    shown.emplace_back("hugepage");
  }
  const auto strong = static_cast<uint64_t>(buffer.storage().use_count());
  const uint64_t weak = storage.locks_held();
  if (strong != 1 || weak != 0)
    shown.push_back(weak == 0 ? fmt::format("ref={}", strong) : fmt::format("ref={}+{}", strong, weak));
  if (const uint32_t aliases = storage.lock().aliases.load(std::memory_order_relaxed); aliases > 1) {
    shown.push_back(fmt::format("alias={}", aliases));
  }
  if (shown.empty()) return "";
  return fmt::format(" ({})", fmt::join(shown, " "));
}

// The first bytes and the sum of a host window that can be read now; nothing otherwise.
std::string contents(const Buffer& buffer, size_t precision) {
  base::Result<HostView, LockError> view = buffer.try_read_host();
  if (!view) return "";
  const std::span<const std::byte> bytes = view->bytes();
  const uint32_t sum = std::accumulate(bytes.begin(), bytes.end(), uint32_t{0}, [](uint32_t total, std::byte b) {
    return total + std::to_integer<uint32_t>(b);
  });
  std::string text = ";";
  if (precision > 0) {
    const size_t shown = std::min(precision, bytes.size());
    std::vector<std::string> hex;
    for (size_t i = 0; i < shown; ++i) hex.push_back(fmt::format("{:02X}", std::to_integer<uint8_t>(bytes[i])));
    text += fmt::format(" [{}{}", fmt::join(hex, " "), shown == bytes.size() ? "]" : " ...]");
  }
  return text + fmt::format(" sum={:08X}", sum);
}

}  // namespace

std::string display_text(std::string_view name, const Buffer& buffer, std::optional<size_t> precision) {
  const Storage& storage = *buffer.storage();
  std::string text = fmt::format("<{} {}*{}{}{} @ {} {:#x}", name, count(buffer.len()), storage.ty(), window(buffer),
                                 attributes(buffer), storage.device_ref(), storage.ptr());
  if (storage.proxy()) text += ", from " + storage.proxy()->describe();
  if (precision) text += contents(buffer, *precision);
  return text + ">";
}

}  // namespace sprinter
