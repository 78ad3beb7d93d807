// The errors of the multiply-accumulate tree's entry points: requests whose shape the tree
// cannot serve. They are refused before any work is done, whatever the values.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <variant>

#include "base/reflect.h"

namespace npu_virtual_platform {

namespace mac_tree_error {

// The two operands differ in length.
struct LengthMismatch {
  size_t lhs = 0;
  size_t rhs = 0;
  friend bool operator==(const LengthMismatch&, const LengthMismatch&) = default;
};
VL_RECORD(LengthMismatch, "LengthMismatch", lhs, rhs)

// More elements (or 16-bit words) per operand than the tree's working arrays hold.
struct InputTooLong {
  size_t len = 0;
  size_t capacity = 0;
  friend bool operator==(const InputTooLong&, const InputTooLong&) = default;
};
VL_RECORD(InputTooLong, "InputTooLong", len, capacity)

struct ZeroOutputLen {
  friend bool operator==(const ZeroOutputLen&, const ZeroOutputLen&) = default;
};
VL_RECORD(ZeroOutputLen, "ZeroOutputLen")

struct OutputLenTooLarge {
  size_t output_len = 0;
  friend bool operator==(const OutputLenTooLarge&, const OutputLenTooLarge&) = default;
};
VL_RECORD(OutputLenTooLarge, "OutputLenTooLarge", output_len)

struct NotMultipleOfOutputLen {
  size_t len = 0;
  size_t output_len = 0;
  friend bool operator==(const NotMultipleOfOutputLen&, const NotMultipleOfOutputLen&) = default;
};
VL_RECORD(NotMultipleOfOutputLen, "NotMultipleOfOutputLen", len, output_len)

struct RatioNotPowerOfTwo {
  size_t ratio = 0;
  friend bool operator==(const RatioNotPowerOfTwo&, const RatioNotPowerOfTwo&) = default;
};
VL_RECORD(RatioNotPowerOfTwo, "RatioNotPowerOfTwo", ratio)

struct NegativeWordCount {
  int64_t count = 0;
  friend bool operator==(const NegativeWordCount&, const NegativeWordCount&) = default;
};
VL_RECORD(NegativeWordCount, "NegativeWordCount", count)

struct NullOperand {
  int64_t count = 0;
  friend bool operator==(const NullOperand&, const NullOperand&) = default;
};
VL_RECORD(NullOperand, "NullOperand", count)

// Groups of 2^shift products that do not tile the products.
struct GroupsDoNotTile {
  size_t products = 0;
  unsigned shift = 0;
  friend bool operator==(const GroupsDoNotTile&, const GroupsDoNotTile&) = default;
};
VL_RECORD(GroupsDoNotTile, "GroupsDoNotTile", products, shift)

struct UnknownRoundingMode {
  unsigned mode = 0;
  friend bool operator==(const UnknownRoundingMode&, const UnknownRoundingMode&) = default;
};
VL_RECORD(UnknownRoundingMode, "UnknownRoundingMode", mode)

// The vector engine's adder tree takes exactly four values.
struct AdderInputLength {
  size_t len = 0;
  friend bool operator==(const AdderInputLength&, const AdderInputLength&) = default;
};
VL_RECORD(AdderInputLength, "AdderInputLength", len)

struct AdderGroupSize {
  unsigned group_size = 0;
  friend bool operator==(const AdderGroupSize&, const AdderGroupSize&) = default;
};
VL_RECORD(AdderGroupSize, "AdderGroupSize", group_size)

}  // namespace mac_tree_error

// Each variant's message is written beside it in `format_display` (mac_tree_error.cpp).
class MacTreeError
    : public std::variant<
          mac_tree_error::LengthMismatch, mac_tree_error::InputTooLong, mac_tree_error::ZeroOutputLen,
          mac_tree_error::OutputLenTooLarge, mac_tree_error::NotMultipleOfOutputLen, mac_tree_error::RatioNotPowerOfTwo,
          mac_tree_error::NegativeWordCount, mac_tree_error::NullOperand, mac_tree_error::GroupsDoNotTile,
          mac_tree_error::UnknownRoundingMode, mac_tree_error::AdderInputLength, mac_tree_error::AdderGroupSize> {
 public:
  using variant::variant;
  friend bool operator==(const MacTreeError&, const MacTreeError&) = default;
  friend fmt::appender format_display(fmt::appender out, const MacTreeError& error);
};

}  // namespace npu_virtual_platform
