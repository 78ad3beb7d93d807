// The emulated driver's claims on PEs. Setting the address translation of a device claims
// its PEs for the descriptor of the management file the request came on: a lock of that open
// file description on the bytes of the PEs (byte p for PE p) of the chip's management file.
// The kernel drops the lock when the descriptor closes or its process ends, so a claim lasts
// exactly as long as the device that the host opened; no other descriptor, in this process or
// another, can claim a PE that one holds.
#pragma once

#include "base/result.h"
#include "device-id/device_id.h"

namespace npu_emulator {

// EBUSY when another descriptor holds one of the device's PEs.
base::Result<void, int> claim_pes(int mgmt_fd, const device_id::DeviceId& device);
void release_pes(int mgmt_fd, const device_id::DeviceId& device);
// Whether any descriptor holds one of the device's PEs, seen through `probe_fd`: a descriptor
// of the same management file that claims nothing itself.
bool pes_claimed(int probe_fd, const device_id::DeviceId& device);

}  // namespace npu_emulator
