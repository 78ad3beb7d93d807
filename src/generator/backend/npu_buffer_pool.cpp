/*
 * Sizes buffers per device from the needs of all segments, then lends them out by segment key. The
 * builder collects each segment's device list and each device's largest need, and build allocates
 * the stocks from them. Afterwards take and give_back change just the stock vectors, under their
 * mutexes, while the maps are read without a lock.
 */
#include "generator/backend/npu_buffer_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/debug.h"
#include "base/panic.h"

namespace generator {

// Held through a unique_ptr because a mutex cannot be moved, whereas the pool can.
struct NpuBufferPool::DeviceStock {
  std::mutex mutex;
  std::vector<sprinter::Buffer> buffers;
};

void NpuBufferPoolBuilder::add_segment(const SegmentKey& key,
                                       std::span<const std::pair<sprinter::Device, std::uint64_t>> needs) {
  std::vector<sprinter::Device> devices;
  for (const auto& [device, bytes] : needs) {
    const auto known = std::find_if(largest_bytes_.begin(), largest_bytes_.end(),
                                    [&](const auto& entry) { return entry.first == device; });
    if (known == largest_bytes_.end()) {
      largest_bytes_.emplace_back(device, bytes);
    } else {
      // Needs of 1024 and then 4096 bytes on one device leave 4096, so a buffer from the stock
      // fits either segment.
      known->second = std::max(known->second, bytes);
    }
    devices.push_back(device);
  }
  assignments_.insert_or_assign(key, std::move(devices));
}

NpuBufferPool NpuBufferPoolBuilder::build(std::uint64_t count) && {
  NpuBufferPool pool;
  pool.assignments_ = std::move(assignments_);
  for (const auto& [device, bytes] : largest_bytes_) {
    auto stock = std::make_unique<NpuBufferPool::DeviceStock>();
    for (std::uint64_t i = 0; i < count; ++i) {
      auto buffer = sprinter::Buffer::allocate(sprinter::BufferElementType::U8, bytes, device);
      if (!buffer) base::panic_unwrap_err(fmt::format("{}", buffer.error()));
      // Counts the size the buffer reports, which may be larger than the bytes asked for.
      pool.temp_dram_usage_ += buffer->size_in_bytes();
      stock->buffers.push_back(std::move(*buffer));
    }
    pool.free_.emplace(device, std::move(stock));
  }
  return pool;
}

// These are defaulted here because destroying the stocks needs the complete DeviceStock, which the
// header only declares.
NpuBufferPool::NpuBufferPool() = default;
NpuBufferPool::NpuBufferPool(NpuBufferPool&&) noexcept = default;
NpuBufferPool::~NpuBufferPool() = default;

NpuBufferPool::DeviceStock& NpuBufferPool::stock_of(const sprinter::Device& device) const {
  const auto found = free_.find(device);
  if (found == free_.end()) base::panic(fmt::format("the NPU DRAM buffer pool has no buffers on {}", device));
  return *found->second;
}

std::vector<sprinter::Buffer> NpuBufferPool::take(const SegmentKey& key) const {
  const auto devices = assignments_.find(key);
  if (devices == assignments_.end()) {
    base::panic(fmt::format("the NPU DRAM buffer pool knows no segment {} of pipeline {} on {}", key.segment_id,
                            key.pipeline_id, key.device));
  }
  std::vector<sprinter::Buffer> taken;
  taken.reserve(devices->second.size());
  for (const sprinter::Device& device : devices->second) {
    DeviceStock& stock = stock_of(device);
    std::unique_lock lock(stock.mutex);
    if (stock.buffers.empty()) {
      // Unlocking comes first because give_back locks the stock of each returned buffer. A segment
      // that names this device twice may already hold one of its buffers, and locking the same
      // mutex again would deadlock.
      lock.unlock();
      give_back(std::move(taken));
      base::panic("NPU DRAM buffer pool exhausted");
    }
    taken.push_back(std::move(stock.buffers.back()));
    stock.buffers.pop_back();
  }
  return taken;
}

void NpuBufferPool::give_back(std::vector<sprinter::Buffer> buffers) const {
  for (sprinter::Buffer& buffer : buffers) {
    // The stock is found from the buffer itself, so the caller needs no key and may return buffers
    // in any order.
    DeviceStock& stock = stock_of(buffer.device());
    const std::lock_guard lock(stock.mutex);
    stock.buffers.push_back(std::move(buffer));
  }
}

}  // namespace generator
