// Why a statement or an operand list could not be built: every limit of the wire format is
// checked when a message is built, so that no malformed message is ever written.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "base/reflect.h"

namespace pert_ipc {

namespace stmt_error {

// A block of more than 65535 statements.
struct TooManyStatements {
  uint64_t count = 0;
  friend bool operator==(const TooManyStatements&, const TooManyStatements&) = default;
};
VL_RECORD(TooManyStatements, "TooManyStatements", count)

// A node whose size does not fit in its 32-bit length field.
struct SizeOverflow {
  uint64_t size = 0;
  friend bool operator==(const SizeOverflow&, const SizeOverflow&) = default;
};
VL_RECORD(SizeOverflow, "SizeOverflow", size)

// A value slice of more than 255 values.
struct TooManyValues {
  uint64_t count = 0;
  friend bool operator==(const TooManyValues&, const TooManyValues&) = default;
};
VL_RECORD(TooManyValues, "TooManyValues", count)

// A peer list of more than 255 devices.
struct TooManyPeers {
  uint64_t count = 0;
  friend bool operator==(const TooManyPeers&, const TooManyPeers&) = default;
};
VL_RECORD(TooManyPeers, "TooManyPeers", count)

}  // namespace stmt_error

class StmtError : public std::variant<stmt_error::TooManyStatements, stmt_error::SizeOverflow,
                                      stmt_error::TooManyValues, stmt_error::TooManyPeers> {
 public:
  using variant::variant;
  friend bool operator==(const StmtError&, const StmtError&) = default;
  friend fmt::appender format_display(fmt::appender out, const StmtError& error);
};

}  // namespace pert_ipc
