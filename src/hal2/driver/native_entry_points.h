// The shapes of the native device library's entry points beyond the nine the device layer
// calls itself: its identity, the device's configuration, program binaries, vectored DRAM and
// SRAM transfers, DRAM blocks and host buffers, launch operands, interrupts, parameters, the
// profile queue and the idle state. What the program loader and the generation engine call
// through NativeLibrary::call; each returns a status (0 success, 1 to 46 the card's failures).
#pragma once

#include <cstdint>

#include "hal2/driver/native_library.h"

namespace hal2 {

// What npu_get_config reports of a device.
struct NativeNpuConfig {
  uint64_t dram_base = 0;  // the chip address of the device's DRAM window
  uint64_t dram_size = 0;  // the bytes of the window
  uint64_t sram_size = 0;
  uint64_t instruction_memory_size = 0;
  uint8_t chip = 0;
  uint8_t first_pe = 0;
  uint8_t last_pe = 0;
  uint8_t unused[5] = {};
};
static_assert(sizeof(NativeNpuConfig) == 40);

#define VL_NATIVE_ENTRY(point, ...)          \
  template <>                                \
  struct EntrySignature<EntryPoint::point> { \
    using type = __VA_ARGS__;                \
  };

// The library's kind, and its texts: written with their NUL into a buffer of `capacity` bytes.
VL_NATIVE_ENTRY(GetHalType, uint32_t(uint32_t* hal_type))
VL_NATIVE_ENTRY(Version, uint32_t(char* text, uint32_t capacity))
VL_NATIVE_ENTRY(GitShortHash, uint32_t(char* text, uint32_t capacity))
VL_NATIVE_ENTRY(BuildTimestamp, uint32_t(char* text, uint32_t capacity))
VL_NATIVE_ENTRY(NpuGetConfig, uint32_t(void* handle, NativeNpuConfig* config))
// Until the programs written to the device (to every device) have ended.
VL_NATIVE_ENTRY(NpuWaitForCommit, uint32_t(void* handle))
VL_NATIVE_ENTRY(NpuWaitForCommitAll, uint32_t())
// A binary into instruction memory at `offset`.
VL_NATIVE_ENTRY(NpuProgramBinary, uint32_t(void* handle, uint32_t offset, const void* binary, uint32_t size))
// The pieces one after another from one DRAM address on.
VL_NATIVE_ENTRY(NpuWriteToDramVector,
                uint32_t(void* handle, uint64_t address, const ScatterEntry* pieces, uint64_t count))
VL_NATIVE_ENTRY(NpuReadFromDramVector,
                uint32_t(void* handle, uint64_t address, const ScatterEntry* pieces, uint64_t count))
VL_NATIVE_ENTRY(NpuWriteToSram, uint32_t(void* handle, uint32_t address, const void* data, uint32_t size))
VL_NATIVE_ENTRY(NpuReadFromSram, uint32_t(void* handle, uint32_t address, uint32_t size, void* data))
// A block of the device's DRAM window, and its release.
VL_NATIVE_ENTRY(NpuDramAlloc, uint32_t(void* handle, uint64_t size, uint64_t* address))
VL_NATIVE_ENTRY(NpuDramFree, uint32_t(void* handle, uint64_t address))
// The instruction-memory offset the device's latest launch is at.
VL_NATIVE_ENTRY(NpuReadPc, uint32_t(void* handle, uint64_t* pc))
// Zeroed host memory for transfers, and its release.
VL_NATIVE_ENTRY(NpuBufferAlloc, uint32_t(void* handle, uint64_t size, void** buffer))
VL_NATIVE_ENTRY(NpuBufferFree, uint32_t(void* handle, void* buffer))
// Operand slots from `index` on, which a launch without an address table of its own takes:
// one value, three, or an address and a size.
VL_NATIVE_ENTRY(NpuSendOperandScalar, uint32_t(void* handle, uint32_t index, uint64_t value))
VL_NATIVE_ENTRY(NpuSendOperandTriple,
                uint32_t(void* handle, uint32_t index, uint64_t first, uint64_t second, uint64_t third))
VL_NATIVE_ENTRY(NpuSendOperandMemory, uint32_t(void* handle, uint32_t index, uint64_t address, uint64_t size))
// Ends the device's waits in progress.
VL_NATIVE_ENTRY(NpuInterrupt, uint32_t(void* handle))
VL_NATIVE_ENTRY(NpuGetParam, uint32_t(void* handle, uint32_t id, uint64_t* value))
VL_NATIVE_ENTRY(NpuSetParam, uint32_t(void* handle, uint32_t id, uint64_t value))
// A queue of `capacity` words in the device's DRAM into which every launch writes its begin
// and end words; its base, its oldest word, its release.
VL_NATIVE_ENTRY(NpuProfileQueueAlloc, uint32_t(void* handle, uint32_t capacity))
VL_NATIVE_ENTRY(NpuProfileQueueDealloc, uint32_t(void* handle))
VL_NATIVE_ENTRY(NpuGetProfileQueueBase, uint32_t(void* handle, uint64_t* base))
VL_NATIVE_ENTRY(NpuProfileQueuePop, uint32_t(void* handle, uint64_t* word))
// An idle device runs no program.
VL_NATIVE_ENTRY(NpuEnterIdle, uint32_t(void* handle))
VL_NATIVE_ENTRY(NpuExitIdle, uint32_t(void* handle))

#undef VL_NATIVE_ENTRY

}  // namespace hal2
