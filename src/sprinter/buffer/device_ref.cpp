/*
 * Translates between a Device, a packed 32-bit id and a DeviceRef, and compares and prints the
 * references. Host references are built from plain numbers and cannot fail, while NPU ones go
 * through core_for_device and pass on its error.
 */
#include "sprinter/buffer/device_ref.h"

#include "base/debug.h"
#include "sprinter/npu/core_table.h"

namespace sprinter {

base::Result<DeviceRef, NpuError> DeviceRef::resolve(const Device& device) {
  if (const CpuDevice* cpu = device.cpu()) return DeviceRef(HostRef{CpuAlloc::Auto, cpu->index, cpu->flags});
  return DeviceRef(VL_TRY(core_for_device(*device.npu())));
}

base::Result<DeviceRef, NpuError> DeviceRef::from_device_id(uint32_t id) {
  // Byte 0 holds the tag bit, so fields start at byte 1: id 0x00020100 has bit 0 clear and gives
  // host index 1, flags 2.
  const auto byte = [&](int at) { return static_cast<uint8_t>(id >> (8 * at)); };
  if ((id & 1) == 0) return DeviceRef(HostRef{CpuAlloc::Auto, byte(1), byte(2)});
  return DeviceRef(VL_TRY(core_for_device(NpuDevice{byte(1), byte(2), byte(3)})));
}

uint32_t DeviceRef::device_id() const {
  // The allocator kind is not packed, so a reference read back from its id has Auto.
  if (const HostRef* ref = host()) return uint32_t{ref->index} << 8 | uint32_t{ref->flags} << 16;
  const NpuDevice npu = *device().npu();
  // Each byte is widened before its shift, since a promoted int could overflow at 24 bits. Device
  // 1 with cores 2 to 3 gives 0x03020101.
  return 1 | uint32_t{npu.device_idx} << 8 | uint32_t{npu.first_core_idx} << 16 | uint32_t{npu.last_core_idx} << 24;
}

Device DeviceRef::device() const {
  if (const HostRef* ref = host()) return CpuDevice{ref->index, ref->flags};
  if (const NpuCore* npu = core()) return (*npu)->device();
  return *unbound();
}

bool operator==(const DeviceRef& a, const DeviceRef& b) {
  // Once the indices agree, b holds the same alternative as a, which makes the unchecked
  // dereferences of b below valid.
  if (a.index() != b.index()) return false;
  if (const HostRef* ref = a.host()) return ref->index == b.host()->index && ref->flags == b.host()->flags;
  if (const NpuCore* core = a.core()) return *core == *b.core();
  return *a.unbound() == *b.unbound();
}

bool is_memory_unified_with(const DeviceRef& a, const DeviceRef& b) {
  if (const HostRef* host = a.host()) return b.host() != nullptr && host->flags == b.host()->flags;
  if (const NpuCore* core = a.core()) return b.core() != nullptr && (*core)->is_memory_unified_with(**b.core());
  return false;
}

fmt::appender format_display(fmt::appender out, const DeviceRef& ref) { return format_display(out, ref.device()); }

bool DeviceRef::write_debug(base::DebugWriter& writer) const {
  const DeviceRef& ref = *this;
  const HostRef* host = ref.host();
  if (host == nullptr) return debug_fmt(writer, *ref.device().npu());
  // Flags are left out, so unequal host references can print the same text.
  std::string text = host->index == 0 ? "DeviceRef::cpu()" : fmt::format("DeviceRef::cpu_indexed({})", host->index);
  if (host->alloc != CpuAlloc::Auto) text += fmt::format(".with_alloc({:?})", host->alloc);
  return writer.write(text);
}

}  // namespace sprinter
