// The DMA of copy_local on one device. Each side walks its sequencer: an 8-deep loop whose
// level 0 is the innermost; the position (i0, ..., i7), each i_k below limits[k], lies at
// i0 * strides[0] + ... + i7 * strides[7] bytes from the side's start (a limit of 0 leaves no
// position). One chunk of `size` bytes moves per position, the n-th position of the source to
// the n-th of the destination, in walk order. The sides are device DRAM (addresses relative to
// the device's DRAM base) or the device's SRAM (offsets); `extent` bounds what either side of
// a DRAM-SRAM copy may reach from its start.
//
// InvalidValueCount when the walks differ in length, InvalidMemorySize past an extent or for
// more than kMaxLocalDmaBytes in all, InvalidDramAddr and InvalidSramAddr outside the
// memories. A failing chunk ends the copy; the chunks before it have moved.
#pragma once

#include <cstdint>

#include "hal2/pert_status.h"
#include "pert-ipc/insts.h"

namespace npu_emulator {

class Machine;
class Device;

inline constexpr uint64_t kMaxLocalDmaBytes = uint64_t{1} << 30;

hal2::PertStatus run_local_dma(Machine& machine, Device& device, const pert_ipc::inst::CopyLocal& copy);

}  // namespace npu_emulator
