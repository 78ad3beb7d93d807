// The emulated kernel driver's ioctls: address translation and the physical id on a chip's
// management file, DMA-remapping groups on its dmar file, ATS on its remote channels, and the
// numbering of a device's messages on its IPC FIFO.
#pragma once

#include "base/result.h"
#include "hal2/physical/driver_interface.h"

namespace npu_emulator {

// The requests and their records, as the device layer issues them.
namespace driver = hal2::driver_interface;

// An ioctl on a descriptor of an emulated tree, answered as the kernel driver answers it:
// the return value, or the error number. The address translation of a device claims its PEs
// for the descriptor, as the kernel driver gives a device to one opener: EBUSY while another
// descriptor, of this process or another, holds one of them (pe_claims.h). A member of a
// DMA-remapping group learns as its `dram_addr` the host address at which this process maps
// the member chip's DRAM (plus the start of its first PE window), so that a transfer whose
// host side is that address lands in the member chip's DRAM.
base::Result<long, int> emulated_ioctl(int fd, unsigned long request, void* arg);

}  // namespace npu_emulator
