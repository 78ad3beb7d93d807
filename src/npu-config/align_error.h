// The error of alignment and range conversions of addresses and descriptor fields.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <variant>

#include "base/reflect.h"

namespace npu_config {

namespace align_error {

// `value`: the offending value as printed.
struct OutOfRange {
  std::string value;
  friend bool operator==(const OutOfRange&, const OutOfRange&) = default;
};
VL_RECORD(OutOfRange, "OutOfRange", value)

struct ApplyError {
  friend bool operator==(const ApplyError&, const ApplyError&) = default;
};
VL_RECORD(ApplyError, "ApplyError")

struct AlignmentError {
  uint64_t required = 0;  // the alignment that was required
  friend bool operator==(const AlignmentError&, const AlignmentError&) = default;
};
VL_RECORD(AlignmentError, "AlignmentError", required)

struct TryFromError {
  friend bool operator==(const TryFromError&, const TryFromError&) = default;
};
VL_RECORD(TryFromError, "TryFromError")

}  // namespace align_error

// Each variant's message is written beside it in `format_display` (align_error.cpp).
class AlignError : public std::variant<align_error::OutOfRange, align_error::ApplyError, align_error::AlignmentError,
                                       align_error::TryFromError> {
 public:
  using variant::variant;
  friend bool operator==(const AlignError&, const AlignError&) = default;
  friend fmt::appender format_display(fmt::appender out, const AlignError& error);
};

}  // namespace npu_config
