// Places in device memory: a processing element, a byte of on-chip SRAM and a byte of
// device DRAM, with the arithmetic that takes a global address apart by the radices of the
// process-wide configuration and folds a location back into an address.
#pragma once

#include <fmt/core.h>

#include <compare>
#include <cstdint>
#include <string>

#include "base/reflect.h"
#include "npu-config/global_config.h"

namespace npu_config {

// One processing element: "(chip0,cluster1,pe3)".
struct PeLocation {
  uint64_t chip = 0;
  uint64_t cluster = 0;
  uint64_t pe = 0;

  friend constexpr auto operator<=>(const PeLocation&, const PeLocation&) = default;
  friend fmt::appender format_display(fmt::appender out, const PeLocation& location) {
    return fmt::format_to(out, "(chip{},cluster{},pe{})", location.chip, location.cluster, location.pe);
  }
};
VL_RECORD(PeLocation, "PeLocation", chip, cluster, pe)

// The parts of a global SRAM address: "chip=1 cluster=0 pe=3 dmn=1 slice=5 inslice=52".
struct SramLocation {
  int64_t chip = 0;
  int64_t cluster = 0;
  int64_t pe = 0;
  int64_t dmn = 0;  // data-memory network within the PE
  int64_t slice = 0;
  int64_t inslice = 0;  // byte offset within the slice

  // Divides with truncation toward zero, each part from the previous remainder: a negative
  // address gives parts that are zero or negative. A zero span stops.
  static SramLocation from_address(int64_t address);
  // The inverse of the split when `slice_size` is the slice span; a smaller slice size lays
  // the slices back to back (chip, cluster, PE, network, slice). Wraps on overflow.
  int64_t to_address(int64_t slice_size) const;

  friend bool operator==(const SramLocation&, const SramLocation&) = default;
  friend fmt::appender format_display(fmt::appender out, const SramLocation& location) {
    return fmt::format_to(out, "chip={} cluster={} pe={} dmn={} slice={} inslice={}", location.chip, location.cluster,
                          location.pe, location.dmn, location.slice, location.inslice);
  }
};
VL_RECORD(SramLocation, "SramLocation", chip, cluster, pe, dmn, slice, inslice)

// The parts of a global DRAM address: "chip1, 4096".
struct DramLocation {
  int64_t chip = 0;
  int64_t offset = 0;

  // chip = address / DRAM of one chip, offset = the remainder (truncating); a zero DRAM size stops.
  static DramLocation from_address(int64_t address);

  friend bool operator==(const DramLocation&, const DramLocation&) = default;
  friend fmt::appender format_display(fmt::appender out, const DramLocation& location) {
    return fmt::format_to(out, "chip{}, {}", location.chip, location.offset);
  }
};
VL_RECORD(DramLocation, "DramLocation", chip, offset)

// A generated address wrapped into 0 .. |modulus| - 1 (Euclidean remainder); a zero modulus
// leaves it as it is, and a negative address left that way stops.
int64_t wrap_address(int64_t address, int64_t modulus);

namespace detail {
[[noreturn]] void stop_address_arithmetic(const std::string& message);
}  // namespace detail

inline SramLocation SramLocation::from_address(int64_t address) {
  const AddressRadices& radices = detail::current_config().radices;
  if (radices.sram_failure) [[unlikely]]
    detail::stop_address_arithmetic(*radices.sram_failure);
  const auto chip = radices.chip_span.divide(address);
  const auto cluster = radices.cluster_span.divide(chip.remainder);
  const auto pe = radices.pe_span.divide(cluster.remainder);
  const auto dmn = radices.network_span.divide(pe.remainder);
  const auto slice = radices.slice_span.divide(dmn.remainder);
  return {chip.quotient, cluster.quotient, pe.quotient, dmn.quotient, slice.quotient, slice.remainder};
}

inline DramLocation DramLocation::from_address(int64_t address) {
  const AddressRadices& radices = detail::current_config().radices;
  if (radices.dram_failure) [[unlikely]]
    detail::stop_address_arithmetic(*radices.dram_failure);
  const auto split = radices.dram_per_chip.divide(address);
  return {split.quotient, split.remainder};
}

}  // namespace npu_config
