// What the native device library stand-in does: library-side devices on the emulated
// machines, DRAM and SRAM transfers, program messages and binaries through calls that return
// when done, DRAM blocks and host buffers, the launch operands, parameters, profile queue and
// idle state of a device. The handles it gives out are numbers, checked on every call, so that
// a stale or foreign handle gets NoDevice instead of touching memory; a null out-argument is
// InvalidConfig.
#pragma once

#include <cstdint>
#include <filesystem>

#include "hal2/pert_status.h"
#include "npu-emulator/velmora_emu.h"

namespace npu_emulator::native {

using hal2::PertStatus;

struct ScatterEntry {
  uint64_t host;
  uint32_t length;
  uint32_t unused;
};
static_assert(sizeof(ScatterEntry) == 16);

// What get_config reports of a device: its record of the C interface.
using NpuConfig = VelmoraEmuNpuConfig;
static_assert(sizeof(NpuConfig) == 40);

// What get_hal_type reports: an emulated card (0 is a card behind the kernel driver, 1 the
// virtual platform).
inline constexpr uint32_t kHalType = 2;
// The texts of version, git_short_hash and build_timestamp. The stand-in is built from no
// repository of the library's maker, and a fixed time keeps its builds reproducible.
inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kGitShortHash = "0000000";
inline constexpr const char* kBuildTimestamp = "1970-01-01T00:00:00Z";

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

PertStatus get_hal_type(uint32_t* type);
// The text with its NUL; InvalidMemorySize when `capacity` cannot hold it.
PertStatus version(char* text, uint32_t capacity);
PertStatus git_short_hash(char* text, uint32_t capacity);
PertStatus build_timestamp(char* text, uint32_t capacity);
PertStatus get_config(void* handle, NpuConfig* config);
// Until every program written through the handle (through every handle) has ended.
PertStatus wait_for_commit(void* handle);
PertStatus wait_for_commit_all();
// Into instruction memory at `offset`; InvalidMemorySize past its end.
PertStatus program_binary(void* handle, uint32_t offset, const void* binary, uint32_t size);
// The pieces one after another from `address` on.
PertStatus write_to_dram_vector(void* handle, uint64_t address, const ScatterEntry* pieces, uint64_t count);
PertStatus read_from_dram_vector(void* handle, uint64_t address, const ScatterEntry* pieces, uint64_t count);
// SRAM offsets; InvalidSramAddr past its end.
PertStatus write_to_sram(void* handle, uint32_t address, const void* data, uint32_t size);
PertStatus read_from_sram(void* handle, uint32_t address, uint32_t size, void* data);
// A block of the device's DRAM window (dram_allocator.h); InvalidDramSize for 0 bytes,
// DramAllocationFailed when no gap is large enough. Free: InvalidDramAddr for an address no
// block starts at.
PertStatus dram_alloc(void* handle, uint64_t size, uint64_t* address);
PertStatus dram_free(void* handle, uint64_t address);
// The debugger's program counter (debugger.h).
PertStatus read_pc(void* handle, uint64_t* pc);
// Zeroed host memory aligned to 4096 bytes; BufferAllocationFailed for 0 bytes or none left.
// Free: InvalidConfig for a buffer the library did not give.
PertStatus buffer_alloc(void* handle, uint64_t size, void** buffer);
PertStatus buffer_free(void* handle, void* buffer);
// Operand slots from `index` on: one value, three, or an address and a size;
// InvalidOperandIndex past the slots.
PertStatus send_operand_scalar(void* handle, uint32_t index, uint64_t value);
PertStatus send_operand_triple(void* handle, uint32_t index, uint64_t first, uint64_t second, uint64_t third);
PertStatus send_operand_memory(void* handle, uint32_t index, uint64_t address, uint64_t size);
// Ends the device's awaits and debugger waits in progress with NpuInterrupted.
PertStatus interrupt(void* handle);
// InvalidParamId past the parameters.
PertStatus get_param(void* handle, uint32_t id, uint64_t* value);
PertStatus set_param(void* handle, uint32_t id, uint64_t value);
// A queue of `capacity` words in the device's DRAM window: InvalidMemorySize for 0,
// ProfileInProgress while one exists, ProfileQueueAllocFailed when the window has no room.
// Dealloc, base and pop fail with ProfileQueueDeallocFailed, GetProfileQueueBaseFailed and
// ProfileQueuePopFailed without one; pop also when the queue is empty.
PertStatus profile_queue_alloc(void* handle, uint32_t capacity);
PertStatus profile_queue_dealloc(void* handle);
PertStatus get_profile_queue_base(void* handle, uint64_t* base);
PertStatus profile_queue_pop(void* handle, uint64_t* word);
// InvalidConfig when the device is idle already, or not idle.
PertStatus enter_idle(void* handle);
PertStatus exit_idle(void* handle);

}  // namespace npu_emulator::native
