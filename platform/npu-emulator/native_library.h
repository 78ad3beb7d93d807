// What the native device library stand-in does: library-side devices on the emulated
// machines, DRAM transfers and program messages through calls that return when done. The
// handles it gives out are numbers, checked on every call, so that a stale or foreign
// handle gets NoDevice instead of touching memory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "hal2/pert_status.h"

namespace npu_emulator::native {

using hal2::PertStatus;

struct ScatterEntry {
  uint64_t host;
  uint32_t length;
  uint32_t unused;
};
static_assert(sizeof(ScatterEntry) == 16);

// The device root: VELMORA_DEVICE_ROOT, or "/dev".
std::filesystem::path device_root();

PertStatus create_npu(const char* path, void** handle);
PertStatus destroy_npu(void* handle);
// Sets the DRAM base of the device whose PEs `pe_ids` names on chip `npu_id`: the window of
// the lowest PE of its own and its fusion partners' PEs. Works on the machine of the last
// create_npu.
PertStatus fuse_memory(uint8_t npu_id, uint8_t pe_ids, uint8_t fusion_pe_ids);
// Every bit must name a chip of the machine of the last create_npu.
PertStatus set_group(uint64_t group);
PertStatus write_to_ipc(void* handle, const void* data, uint32_t size);
PertStatus write_to_dram(void* handle, uint64_t address, const void* data, uint32_t size);
PertStatus read_from_dram(void* handle, uint64_t address, uint32_t size, void* data);
// Every address is checked before any byte moves.
PertStatus write_to_dram_scattered(void* handle, const uint64_t* addresses, const ScatterEntry* entries,
                                   uint64_t count);
PertStatus read_from_dram_scattered(void* handle, const uint64_t* addresses, const ScatterEntry* entries,
                                    uint64_t count);

}  // namespace npu_emulator::native
