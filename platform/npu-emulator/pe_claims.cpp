/*
 * Expresses PE ownership as write locks on byte ranges of the management file, which the kernel
 * arbitrates between open file descriptions.
 */
#include "npu-emulator/pe_claims.h"

#include <fcntl.h>

#include <cerrno>

namespace npu_emulator {
namespace {

struct flock pe_range(const device_id::DeviceId& device, short type) {
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = device.pe_id;
  // The end is inclusive: PEs 2 to 3 give start 2 and length 2.
  range.l_len = device.pe_id_end - device.pe_id + 1;
  return range;
}

}  // namespace

base::Result<void, int> claim_pes(int mgmt_fd, const device_id::DeviceId& device) {
  struct flock range = pe_range(device, F_WRLCK);
  if (::fcntl(mgmt_fd, F_OFD_SETLK, &range) == 0) return {};
  return base::unexpected(errno == EAGAIN || errno == EACCES ? EBUSY : errno);
}

void release_pes(int mgmt_fd, const device_id::DeviceId& device) {
  struct flock range = pe_range(device, F_UNLCK);
  (void)::fcntl(mgmt_fd, F_OFD_SETLK, &range);
}

bool pes_claimed(int probe_fd, const device_id::DeviceId& device) {
  struct flock range = pe_range(device, F_WRLCK);
  // A descriptor's own locks never conflict with its probe, so F_UNLCK here means no other
  // descriptor holds these bytes.
  return ::fcntl(probe_fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

}  // namespace npu_emulator
