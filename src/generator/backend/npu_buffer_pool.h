// The NPU DRAM buffer pool: the temporary DRAM that prepared segments need while they run,
// allocated once per device when the backend is built (a fixed number of buffers per device,
// each as large as the largest need of any segment there) and taken and given back around
// every segment run. Forward passes run concurrently: each device's stock has its own lock,
// held for one pop or push, never two at a time. Buffers are reused last in, first out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "generator/backend/segment_key.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/device/device.h"

namespace generator {

class NpuBufferPool;

class NpuBufferPoolBuilder {
 public:
  // The segment's needs in bytes per device, in the order it reported them (a device may come
  // twice, and then takes two buffers); a key given again keeps the later list.
  void add_segment(const SegmentKey& key, std::span<const std::pair<sprinter::Device, std::uint64_t>> needs);
  // `count` buffers per device, each of the device's largest need rounded up to 256 bytes; an
  // allocation failure stops.
  NpuBufferPool build(std::uint64_t count) &&;

 private:
  boost::unordered_flat_map<SegmentKey, std::vector<sprinter::Device>, SegmentKeyHash> assignments_;
  // In the order the devices were first named.
  std::vector<std::pair<sprinter::Device, std::uint64_t>> largest_bytes_;
};

class NpuBufferPool {
 public:
  // One buffer per device the segment named, in that order; stops with "NPU DRAM buffer pool
  // exhausted" when a device has none left, and for a key or device the pool does not know.
  std::vector<sprinter::Buffer> take(const SegmentKey& key) const;
  // Each buffer goes back to the stock of the device it lives on.
  void give_back(std::vector<sprinter::Buffer> buffers) const;
  // The bytes of every buffer the pool allocated.
  std::uint64_t temp_dram_usage() const noexcept { return temp_dram_usage_; }

  NpuBufferPool(NpuBufferPool&&) noexcept;
  ~NpuBufferPool();

 private:
  friend class NpuBufferPoolBuilder;
  struct DeviceStock;
  NpuBufferPool();
  DeviceStock& stock_of(const sprinter::Device& device) const;

  boost::unordered_flat_map<SegmentKey, std::vector<sprinter::Device>, SegmentKeyHash> assignments_;
  boost::unordered_flat_map<sprinter::Device, std::unique_ptr<DeviceStock>, std::hash<sprinter::Device>> free_;
  std::uint64_t temp_dram_usage_ = 0;
};

}  // namespace generator
