/*
 * Computes the peer region of one chip as a pure function of the peering spec and the chip count.
 */
#include "device-runtime/spec.h"

#include <fmt/format.h>

namespace device_runtime::spec {

base::Result<uint64_t, base::Report> peer_region_size(const PeeringSpec& spec, uint64_t chips) {
  if (chips <= 1) return uint64_t{0};
  const uint64_t entries = spec.num_peer_entries;
  // The first test keeps entries - chips from wrapping, the second keeps the quotient at 1 or
  // more: 16 entries allow 8 chips, not 9.
  if (chips > entries || entries - chips < chips) {
    return base::unexpected(
        base::Report(fmt::format("too many NPUs to peer, num npu peering remote entry: {}", entries)));
  }
  return (entries - chips) / chips << 32;
}

}  // namespace device_runtime::spec
