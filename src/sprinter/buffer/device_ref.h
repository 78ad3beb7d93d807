// Where the memory of a storage lives: host memory (with the host allocator kind that
// provided it, an index and flags), an open NPU core, or an NPU device that no core stands
// behind (a stand-in device that owns no memory).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "base/debug_fwd.h"
#include "base/result.h"
#include "sprinter/buffer/cpu_alloc.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/npu/core_fwd.h"

namespace sprinter {

struct HostRef {
  CpuAlloc alloc = CpuAlloc::Auto;  // Auto: no kind recorded
  uint8_t index = 0;
  uint8_t flags = 0;
};

class DeviceRef : public std::variant<HostRef, NpuCore, NpuDevice> {
 public:
  using variant::variant;

  // The host reference of a CPU device, or the core of an NPU device (core_for_device).
  static base::Result<DeviceRef, NpuError> resolve(const Device& device);
  // Bit 0 set: the core of (chip = bits 8-15, first core = 16-23, last core = 24-31), opened
  // alone when it is not open; clear: the host reference of index bits 8-15, flags 16-23.
  static base::Result<DeviceRef, NpuError> from_device_id(uint32_t id);
  // The inverse of from_device_id.
  uint32_t device_id() const;

  const HostRef* host() const noexcept { return std::get_if<HostRef>(this); }
  const NpuCore* core() const noexcept { return std::get_if<NpuCore>(this); }
  const NpuDevice* unbound() const noexcept { return std::get_if<NpuDevice>(this); }

  // The host device of its index and flags, the core's device, or the named device.
  Device device() const;

  // Host references compare index and flags (not the kind); cores by identity.
  friend bool operator==(const DeviceRef& a, const DeviceRef& b);
  // "cpu", "cpu:2", or the device's display text.
  friend fmt::appender format_display(fmt::appender out, const DeviceRef& ref);
  // "DeviceRef::cpu()" or "DeviceRef::cpu_indexed(2)", then ".with_alloc(HugePage)" when a
  // kind is recorded; the device's debug form for an NPU.
  // Defined in the class and handed to a member, so that only argument-dependent lookup finds
  // it: the hook of a variant seen by ordinary lookup would also take its alternatives.
  friend bool debug_fmt(base::DebugWriter& writer, const DeviceRef& ref) { return ref.write_debug(writer); }
  bool write_debug(base::DebugWriter& writer) const;
};

// Whether a and b address the same memory: two host references with equal flags (neither index
// nor kind compared), or two cores the first of which is memory-unified with the second
// (Core::is_memory_unified_with). Never a named NPU device, not even with itself.
bool is_memory_unified_with(const DeviceRef& a, const DeviceRef& b);

}  // namespace sprinter
