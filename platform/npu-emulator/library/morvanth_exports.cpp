// libmorvanth.so, the stand-in for the native device library: the entry points the host
// looks up by name, each forwarding to the emulator library. Built once more without
// npu_write_to_ipc (VELMORA_EMU_WITHOUT_IPC_WRITE) for the loader's missing-entry-point case.
#include <cstdint>

#include "npu-emulator/velmora_emu.h"

extern "C" {

// A lookup by name checks no types, so a changed parameter list here still loads and fails only
// when called. The new handle comes back through the second argument; the return value is a
// status, and the emulator library has already turned standard exceptions into one.
VELMORA_EMU_EXPORT uint32_t create_npu(const char* path, void** handle) {
  return velmora_emu_native_create_npu(path, handle);
}

// Takes the handle by value, so the caller's own variable still holds the old pointer afterwards.
VELMORA_EMU_EXPORT uint32_t destroy_npu(void* handle) { return velmora_emu_native_destroy_npu(handle); }

// Names its target by npu_id instead of a handle. All three arguments are bytes, so the compiler
// would not notice two of them swapped.
VELMORA_EMU_EXPORT uint32_t fuse_memory(uint8_t npu_id, uint8_t pe_ids, uint8_t fusion_pe_ids) {
  return velmora_emu_native_fuse_memory(npu_id, pe_ids, fusion_pe_ids);
}

VELMORA_EMU_EXPORT uint32_t set_group(uint64_t group) { return velmora_emu_native_set_group(group); }

#ifndef VELMORA_EMU_WITHOUT_IPC_WRITE
// With the macro defined this symbol is absent and a lookup of it fails, while the emulator
// library keeps its own velmora_emu_native_write_to_ipc in either build.
VELMORA_EMU_EXPORT uint32_t npu_write_to_ipc(void* handle, const void* data, uint32_t size) {
  return velmora_emu_native_write_to_ipc(handle, data, size);
}
#endif

VELMORA_EMU_EXPORT uint32_t npu_write_to_dram(void* handle, uint64_t address, const void* data, uint32_t size) {
  return velmora_emu_native_write_to_dram(handle, address, data, size);
}

// The size comes before the data pointer here, the other way round from npu_write_to_dram.
VELMORA_EMU_EXPORT uint32_t npu_read_from_dram(void* handle, uint64_t address, uint32_t size, void* data) {
  return velmora_emu_native_read_from_dram(handle, address, size, data);
}

// One count is passed for two arrays, the device addresses and the entries, so both must be sized
// to match it.
VELMORA_EMU_EXPORT uint32_t npu_write_to_dram_scattered(void* handle, const uint64_t* addresses,
                                                        const VelmoraEmuScatterEntry* entries, uint64_t count) {
  return velmora_emu_native_write_to_dram_scattered(handle, addresses, entries, count);
}

VELMORA_EMU_EXPORT uint32_t npu_read_from_dram_scattered(void* handle, const uint64_t* addresses,
                                                         const VelmoraEmuScatterEntry* entries, uint64_t count) {
  return velmora_emu_native_read_from_dram_scattered(handle, addresses, entries, count);
}

// The type comes back through the pointer; the return value is the status and must not be read as
// the type.
VELMORA_EMU_EXPORT uint32_t get_hal_type(uint32_t* type) { return velmora_emu_native_get_hal_type(type); }

// The text goes into the caller's buffer, whose size is capacity. No needed length comes back, so
// a caller cannot ask for it first; the next two functions have the same form.
VELMORA_EMU_EXPORT uint32_t version(char* text, uint32_t capacity) {
  return velmora_emu_native_version(text, capacity);
}

VELMORA_EMU_EXPORT uint32_t git_short_hash(char* text, uint32_t capacity) {
  return velmora_emu_native_git_short_hash(text, capacity);
}

VELMORA_EMU_EXPORT uint32_t build_timestamp(char* text, uint32_t capacity) {
  return velmora_emu_native_build_timestamp(text, capacity);
}

// The record's layout is shared through velmora_emu.h, so this library, the emulator library and
// the host must agree on it.
VELMORA_EMU_EXPORT uint32_t npu_get_config(void* handle, VelmoraEmuNpuConfig* config) {
  return velmora_emu_native_get_config(handle, config);
}

VELMORA_EMU_EXPORT uint32_t npu_wait_for_commit(void* handle) { return velmora_emu_native_wait_for_commit(handle); }

// Without a handle, this wait cannot be limited to one device as npu_wait_for_commit can.
VELMORA_EMU_EXPORT uint32_t npu_wait_for_commit_all(void) { return velmora_emu_native_wait_for_commit_all(); }

VELMORA_EMU_EXPORT uint32_t npu_program_binary(void* handle, uint32_t offset, const void* binary, uint32_t size) {
  return velmora_emu_native_program_binary(handle, offset, binary, size);
}

// Takes a single device address for all the pieces, where the scattered form takes an array of
// addresses.
VELMORA_EMU_EXPORT uint32_t npu_write_to_dram_vector(void* handle, uint64_t address,
                                                     const VelmoraEmuScatterEntry* pieces, uint64_t count) {
  return velmora_emu_native_write_to_dram_vector(handle, address, pieces, count);
}

VELMORA_EMU_EXPORT uint32_t npu_read_from_dram_vector(void* handle, uint64_t address,
                                                      const VelmoraEmuScatterEntry* pieces, uint64_t count) {
  return velmora_emu_native_read_from_dram_vector(handle, address, pieces, count);
}

// SRAM addresses are 32 bits wide and DRAM addresses 64, so a DRAM address passed here would lose
// its upper half: 0x100000010 would arrive as 0x10.
VELMORA_EMU_EXPORT uint32_t npu_write_to_sram(void* handle, uint32_t address, const void* data, uint32_t size) {
  return velmora_emu_native_write_to_sram(handle, address, data, size);
}

VELMORA_EMU_EXPORT uint32_t npu_read_from_sram(void* handle, uint32_t address, uint32_t size, void* data) {
  return velmora_emu_native_read_from_sram(handle, address, size, data);
}

// Yields a device address as a number, where npu_buffer_alloc yields a pointer. Each has its own
// free function, and neither free takes a size.
VELMORA_EMU_EXPORT uint32_t npu_dram_alloc(void* handle, uint64_t size, uint64_t* address) {
  return velmora_emu_native_dram_alloc(handle, size, address);
}

VELMORA_EMU_EXPORT uint32_t npu_read_pc(void* handle, uint64_t* pc) { return velmora_emu_native_read_pc(handle, pc); }

VELMORA_EMU_EXPORT uint32_t npu_dram_free(void* handle, uint64_t address) {
  return velmora_emu_native_dram_free(handle, address);
}

VELMORA_EMU_EXPORT uint32_t npu_buffer_alloc(void* handle, uint64_t size, void** buffer) {
  return velmora_emu_native_buffer_alloc(handle, size, buffer);
}

VELMORA_EMU_EXPORT uint32_t npu_buffer_free(void* handle, void* buffer) {
  return velmora_emu_native_buffer_free(handle, buffer);
}

VELMORA_EMU_EXPORT uint32_t npu_send_operand_scalar(void* handle, uint32_t index, uint64_t value) {
  return velmora_emu_native_send_operand_scalar(handle, index, value);
}

VELMORA_EMU_EXPORT uint32_t npu_send_operand_triple(void* handle, uint32_t index, uint64_t first, uint64_t second,
                                                    uint64_t third) {
  return velmora_emu_native_send_operand_triple(handle, index, first, second, third);
}

// Here the size is 64 bits wide, unlike the 32-bit size of the plain DRAM transfers.
VELMORA_EMU_EXPORT uint32_t npu_send_operand_memory(void* handle, uint32_t index, uint64_t address, uint64_t size) {
  return velmora_emu_native_send_operand_memory(handle, index, address, size);
}

VELMORA_EMU_EXPORT uint32_t npu_interrupt(void* handle) { return velmora_emu_native_interrupt(handle); }

// The value comes back through a pointer, so any 64-bit value, zero included, can be told apart
// from a failure status.
VELMORA_EMU_EXPORT uint32_t npu_get_param(void* handle, uint32_t id, uint64_t* value) {
  return velmora_emu_native_get_param(handle, id, value);
}

VELMORA_EMU_EXPORT uint32_t npu_set_param(void* handle, uint32_t id, uint64_t value) {
  return velmora_emu_native_set_param(handle, id, value);
}

VELMORA_EMU_EXPORT uint32_t npu_profile_queue_alloc(void* handle, uint32_t capacity) {
  return velmora_emu_native_profile_queue_alloc(handle, capacity);
}

VELMORA_EMU_EXPORT uint32_t npu_profile_queue_dealloc(void* handle) {
  return velmora_emu_native_profile_queue_dealloc(handle);
}

VELMORA_EMU_EXPORT uint32_t npu_get_profile_queue_base(void* handle, uint64_t* base) {
  return velmora_emu_native_get_profile_queue_base(handle, base);
}

// Hands back at most one 64-bit word a call, so draining the queue takes repeated calls with the
// status checked each time.
VELMORA_EMU_EXPORT uint32_t npu_profile_queue_pop(void* handle, uint64_t* word) {
  return velmora_emu_native_profile_queue_pop(handle, word);
}

VELMORA_EMU_EXPORT uint32_t npu_enter_idle(void* handle) { return velmora_emu_native_enter_idle(handle); }

VELMORA_EMU_EXPORT uint32_t npu_exit_idle(void* handle) { return velmora_emu_native_exit_idle(handle); }

}  // extern "C"
