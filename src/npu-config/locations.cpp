#include "npu-config/locations.h"

#include <limits>

#include "base/arith.h"
#include "base/panic.h"

namespace npu_config {

namespace detail {

void stop_address_arithmetic(const std::string& message) { throw base::Panic(message); }

}  // namespace detail

int64_t SramLocation::to_address(int64_t slice_size) const {
  const AddressRadices& radices = detail::current_config().radices;
  if (radices.sram_failure) detail::stop_address_arithmetic(*radices.sram_failure);
  const auto step = [](int64_t outer, int64_t radix, int64_t inner) {
    return base::wrapping_add(base::wrapping_mul(outer, radix), inner);
  };
  int64_t address = step(chip, radices.clusters_per_chip, cluster);
  address = step(address, radices.pes_per_cluster, pe);
  address = step(address, radices.networks_per_pe, dmn);
  address = step(address, radices.slices_per_network, slice);
  return step(address, slice_size, inslice);
}

int64_t wrap_address(int64_t address, int64_t modulus) {
  if (modulus != 0) {
    // Any address is a multiple of -1 (the truncating remainder of the minimum by -1 is 0 too,
    // though the division overflows).
    const int64_t remainder = modulus == -1 ? 0 : address % modulus;
    // Adding the magnitude of the modulus; for a negative modulus that is subtracting it.
    address = remainder >= 0 ? remainder : modulus > 0 ? remainder + modulus : remainder - modulus;
  }
  if (address < 0) base::panic(fmt::format("generated address({}) should be positive.", address));
  return address;
}

}  // namespace npu_config
