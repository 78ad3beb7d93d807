// libvelmora-npu-emu.so: the emulator behind its C interface. Nothing else leaves the
// library, so that a process may link the project's libraries beside it.
#include "npu-emulator/velmora_emu.h"

#include <cerrno>
#include <exception>
#include <string>

#include "npu-emulator/kernel_driver.h"
#include "npu-emulator/machine.h"
#include "npu-emulator/native_library.h"

namespace {

namespace native = npu_emulator::native;

thread_local std::string last_error;

uint32_t code(native::PertStatus status) { return static_cast<uint32_t>(status); }

// No exception crosses into C.
template <class F>
uint32_t guarded(F f) noexcept {
  try {
    return code(f());
  } catch (const std::exception&) {
    return code(native::PertStatus::UnknownFailure);
  }
}

const native::ScatterEntry* entries_of(const VelmoraEmuScatterEntry* entries) {
  static_assert(sizeof(VelmoraEmuScatterEntry) == sizeof(native::ScatterEntry));
  return reinterpret_cast<const native::ScatterEntry*>(entries);
}

}  // namespace

extern "C" {

int velmora_emu_attach(const char* mrvt_dir) {
  try {
    auto machine = npu_emulator::attach(mrvt_dir == nullptr ? "" : mrvt_dir);
    if (machine) return 0;
    last_error = machine.error().message();
  } catch (const std::exception& error) {
    last_error = error.what();
  }
  return -1;
}

int velmora_emu_detach(const char* mrvt_dir) {
  try {
    npu_emulator::detach(mrvt_dir == nullptr ? "" : mrvt_dir);
    return 0;
  } catch (const std::exception& error) {
    last_error = error.what();
    return -1;
  }
}

const char* velmora_emu_last_error(void) { return last_error.c_str(); }

int velmora_emu_ioctl(int fd, unsigned long request, void* arg) {
  try {
    const auto result = npu_emulator::emulated_ioctl(fd, request, arg);
    if (result) return static_cast<int>(*result);
    errno = result.error();
  } catch (const std::exception&) {
    errno = EIO;
  }
  return -1;
}

uint32_t velmora_emu_native_create_npu(const char* path, void** handle) {
  return guarded([&] { return native::create_npu(path, handle); });
}

uint32_t velmora_emu_native_destroy_npu(void* handle) {
  return guarded([&] { return native::destroy_npu(handle); });
}

uint32_t velmora_emu_native_fuse_memory(uint8_t npu_id, uint8_t pe_ids, uint8_t fusion_pe_ids) {
  return guarded([&] { return native::fuse_memory(npu_id, pe_ids, fusion_pe_ids); });
}

uint32_t velmora_emu_native_set_group(uint64_t group) {
  return guarded([&] { return native::set_group(group); });
}

uint32_t velmora_emu_native_write_to_ipc(void* handle, const void* data, uint32_t size) {
  return guarded([&] { return native::write_to_ipc(handle, data, size); });
}

uint32_t velmora_emu_native_write_to_dram(void* handle, uint64_t address, const void* data, uint32_t size) {
  return guarded([&] { return native::write_to_dram(handle, address, data, size); });
}

uint32_t velmora_emu_native_read_from_dram(void* handle, uint64_t address, uint32_t size, void* data) {
  return guarded([&] { return native::read_from_dram(handle, address, size, data); });
}

uint32_t velmora_emu_native_write_to_dram_scattered(void* handle, const uint64_t* addresses,
                                                    const VelmoraEmuScatterEntry* entries, uint64_t count) {
  return guarded([&] { return native::write_to_dram_scattered(handle, addresses, entries_of(entries), count); });
}

uint32_t velmora_emu_native_read_from_dram_scattered(void* handle, const uint64_t* addresses,
                                                     const VelmoraEmuScatterEntry* entries, uint64_t count) {
  return guarded([&] { return native::read_from_dram_scattered(handle, addresses, entries_of(entries), count); });
}

uint32_t velmora_emu_native_unsupported(void) { return code(native::PertStatus::UnknownFailure); }

}  // extern "C"
