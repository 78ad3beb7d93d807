// The runtime on the emulated card: decodes a program message and runs its statement tree
// on one device. seq runs its children in order and stops at the first failure; par runs
// them on threads of their own and gives the first failure in child order; let binds a
// variable for its body. Instructions:
//
//   init, deinit            set and clear what the device knows (its peers, the log level,
//                           PERT profiling); every other instruction needs an init first
//   load_inst, store_inst   DRAM -> instruction memory, and back (DRAM address, offset, size)
//   load_data, store_data   DRAM -> SRAM, and back (DRAM address, SRAM offset, size)
//   copy_to                 DRAM of this device -> DRAM of a device of this chip or of init's
//                           peers (source, device, destination, size)
//   copy_local              DMA inside the device between DRAM and SRAM along two sequencers
//                           (local_dma.h)
//   launch                  runs the test kernel at the entry offset with the address table
//                           (the operands the native library sent when it is empty);
//                           profiling operands (level, address, word count of at least 2)
//                           get the task's queue at the profile address: whole 256-byte
//                           blocks for the words, its begin stamp first and its end stamp
//                           last (uid 0), zeros between; a profile queue of the native
//                           library gets a begin and an end word named by the launch's number
//   await, notify_to        take and post notifications; an await that outlasts the await
//                           timeout ends with NpuWaitTimeout, notify_to reaches this chip's
//                           devices and those of the peers given to init. A message that fails
//                           posts again the run tokens (0x4000000000) it took from its own
//                           device and had not posted back, so that later programs run
//   indirect_execution      runs the message stored in DRAM (address, at most size bytes)
//   pert_profile_flush      writes the PERT profile buffer (the stamps of the launches since
//                           the last flush) to DRAM (address, at most size bytes)
//   debug_*                 the debugger (debugger.h): breakpoints at instruction-memory
//                           offsets, step, resume, wait for a stop (past the await timeout:
//                           NpuWaitTimeout); debug_dump_registers writes the four u64 of
//                           DebugRegisters to DRAM, debug_dump_memory copies SRAM (offset,
//                           size) to DRAM (the target)
//   sleep                   microseconds
//
// Program addresses are relative to the device's DRAM base. Bytes outside a memory end the
// instruction with InvalidDramAddr, InvalidSramAddr or InvalidMemorySize (instruction memory).
#pragma once

#include <cstdint>
#include <span>

#include "hal2/pert_status.h"

namespace npu_emulator {

class Machine;
class Device;

// The longest message the card takes.
inline constexpr uint32_t kMaxMessageBytes = 64u << 20;

// The status of the first failure, or Success. A message that does not decode, or is longer
// than kMaxMessageBytes, ends with ParseFailed; a message the IPC fault switch names ends
// with the switch's status unrun, and one for an idle device with NpuInterrupted unrun.
hal2::PertStatus run_message(Machine& machine, Device& device, std::span<const uint8_t> message);

}  // namespace npu_emulator
