// Values that passed a range or alignment check: a DRAM address aligned to the DRAM bulk
// size of the process-wide configuration, and a value that fits a 30-bit descriptor field.
#pragma once

#include <fmt/core.h>

#include <cstdint>

#include "base/debug.h"
#include "base/result.h"
#include "npu-config/align_error.h"

namespace npu_config {

// The failure of an integer conversion to a narrower range.
struct TryFromIntError {
  friend bool operator==(const TryFromIntError&, const TryFromIntError&) = default;
  friend fmt::appender format_display(fmt::appender out, const TryFromIntError&) {
    return fmt::format_to(out, "out of range integral type conversion attempted");
  }
};
VL_RECORD(TryFromIntError, "TryFromIntError")

class DramAddress {
 public:
  // The address when it is a multiple of `size_dram_bulk`, else AlignmentError with that
  // size; a bulk size of 0 stops.
  static base::Result<DramAddress, AlignError> create(uint64_t address);

  uint64_t value() const { return value_; }
  friend bool operator==(const DramAddress&, const DramAddress&) = default;
  friend bool debug_fmt(base::DebugWriter& writer, const DramAddress& address) {
    return writer.tuple("DramAddress")
        .value([&](base::DebugWriter& w) { return base::render_debug(w, address.value_); })
        .finish();
  }

 private:
  explicit DramAddress(uint64_t value) : value_(value) {}
  uint64_t value_;
};

// An unsigned value below 2^30.
class UInt30 {
 public:
  static constexpr uint64_t kLimit = uint64_t{1} << 30;

  static base::Result<UInt30, TryFromIntError> try_from(uint64_t value);

  uint32_t value() const { return value_; }
  friend bool operator==(const UInt30&, const UInt30&) = default;
  friend bool debug_fmt(base::DebugWriter& writer, const UInt30& number) {
    return writer.tuple("UInt30")
        .value([&](base::DebugWriter& w) { return base::render_debug(w, number.value_); })
        .finish();
  }

 private:
  explicit UInt30(uint32_t value) : value_(value) {}
  uint32_t value_;
};

// A byte quantity as a count of `sram_access_width` words: AlignmentError with the width when
// the bytes are no multiple of it, TryFromError for a count of 2^30 or more. A width of 0
// stops.
base::Result<UInt30, AlignError> to_sram_word_count(uint64_t bytes);

}  // namespace npu_config
