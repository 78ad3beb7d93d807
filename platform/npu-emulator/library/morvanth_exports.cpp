// libmorvanth.so, the stand-in for the native device library: the entry points the host
// looks up by name. The nine it calls forward to the emulator library; the others answer
// UnknownFailure. Built once more without npu_write_to_ipc (VELMORA_EMU_WITHOUT_IPC_WRITE) for
// the loader's missing-entry-point case.
#include <cstdint>

#include "npu-emulator/velmora_emu.h"

extern "C" {

VELMORA_EMU_EXPORT uint32_t create_npu(const char* path, void** handle) {
  return velmora_emu_native_create_npu(path, handle);
}

VELMORA_EMU_EXPORT uint32_t destroy_npu(void* handle) { return velmora_emu_native_destroy_npu(handle); }

VELMORA_EMU_EXPORT uint32_t fuse_memory(uint8_t npu_id, uint8_t pe_ids, uint8_t fusion_pe_ids) {
  return velmora_emu_native_fuse_memory(npu_id, pe_ids, fusion_pe_ids);
}

VELMORA_EMU_EXPORT uint32_t set_group(uint64_t group) { return velmora_emu_native_set_group(group); }

#ifndef VELMORA_EMU_WITHOUT_IPC_WRITE
VELMORA_EMU_EXPORT uint32_t npu_write_to_ipc(void* handle, const void* data, uint32_t size) {
  return velmora_emu_native_write_to_ipc(handle, data, size);
}
#endif

VELMORA_EMU_EXPORT uint32_t npu_write_to_dram(void* handle, uint64_t address, const void* data, uint32_t size) {
  return velmora_emu_native_write_to_dram(handle, address, data, size);
}

VELMORA_EMU_EXPORT uint32_t npu_read_from_dram(void* handle, uint64_t address, uint32_t size, void* data) {
  return velmora_emu_native_read_from_dram(handle, address, size, data);
}

VELMORA_EMU_EXPORT uint32_t npu_write_to_dram_scattered(void* handle, const uint64_t* addresses,
                                                        const VelmoraEmuScatterEntry* entries, uint64_t count) {
  return velmora_emu_native_write_to_dram_scattered(handle, addresses, entries, count);
}

VELMORA_EMU_EXPORT uint32_t npu_read_from_dram_scattered(void* handle, const uint64_t* addresses,
                                                         const VelmoraEmuScatterEntry* entries, uint64_t count) {
  return velmora_emu_native_read_from_dram_scattered(handle, addresses, entries, count);
}

#define VELMORA_EMU_UNSUPPORTED(name) \
  VELMORA_EMU_EXPORT uint32_t name(void) { return velmora_emu_native_unsupported(); }

VELMORA_EMU_UNSUPPORTED(get_hal_type)
VELMORA_EMU_UNSUPPORTED(version)
VELMORA_EMU_UNSUPPORTED(git_short_hash)
VELMORA_EMU_UNSUPPORTED(build_timestamp)
VELMORA_EMU_UNSUPPORTED(npu_get_config)
VELMORA_EMU_UNSUPPORTED(npu_wait_for_commit)
VELMORA_EMU_UNSUPPORTED(npu_wait_for_commit_all)
VELMORA_EMU_UNSUPPORTED(npu_program_binary)
VELMORA_EMU_UNSUPPORTED(npu_write_to_dram_vector)
VELMORA_EMU_UNSUPPORTED(npu_read_from_dram_vector)
VELMORA_EMU_UNSUPPORTED(npu_write_to_sram)
VELMORA_EMU_UNSUPPORTED(npu_read_from_sram)
VELMORA_EMU_UNSUPPORTED(npu_dram_alloc)
VELMORA_EMU_UNSUPPORTED(npu_read_pc)
VELMORA_EMU_UNSUPPORTED(npu_dram_free)
VELMORA_EMU_UNSUPPORTED(npu_buffer_alloc)
VELMORA_EMU_UNSUPPORTED(npu_buffer_free)
VELMORA_EMU_UNSUPPORTED(npu_send_operand_scalar)
VELMORA_EMU_UNSUPPORTED(npu_send_operand_triple)
VELMORA_EMU_UNSUPPORTED(npu_send_operand_memory)
VELMORA_EMU_UNSUPPORTED(npu_interrupt)
VELMORA_EMU_UNSUPPORTED(npu_get_param)
VELMORA_EMU_UNSUPPORTED(npu_set_param)
VELMORA_EMU_UNSUPPORTED(npu_profile_queue_alloc)
VELMORA_EMU_UNSUPPORTED(npu_profile_queue_dealloc)
VELMORA_EMU_UNSUPPORTED(npu_get_profile_queue_base)
VELMORA_EMU_UNSUPPORTED(npu_profile_queue_pop)
VELMORA_EMU_UNSUPPORTED(npu_enter_idle)
VELMORA_EMU_UNSUPPORTED(npu_exit_idle)

}  // extern "C"
