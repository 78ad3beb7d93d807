/*
 * Writes the message of a MacTreeError by visiting the variant with one overload per alternative.
 * Each overload formats through the appender it was given and returns the advanced one, so a
 * caller can go on writing after the message. Some texts are laid out like assertion failures,
 * with the left and right values on lines of their own.
 */
#include "npu-virtual-platform/mac_tree_error.h"

#include "base/overloaded.h"

namespace npu_virtual_platform {

fmt::appender format_display(fmt::appender out, const MacTreeError& error) {
  namespace e = mac_tree_error;
  // An alternative added to MacTreeError needs its own overload and message here.
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const e::LengthMismatch& x) const {
      return fmt::format_to(out, "assertion `left == right` failed\n  left: {}\n right: {}", x.lhs, x.rhs);
    }
    fmt::appender operator()(const e::InputTooLong& x) const {
      return fmt::format_to(out, "the MAC tree takes at most {} elements per operand, got {}", x.capacity, x.len);
    }
    fmt::appender operator()(const e::ZeroOutputLen&) const {
      return fmt::format_to(out, "assertion `left != right` failed\n  left: 0\n right: 0");
    }
    // The offending length is carried in the error but left out of the text; RatioNotPowerOfTwo
    // does the same with its ratio.
    fmt::appender operator()(const e::OutputLenTooLarge&) const {
      return fmt::format_to(out, "assertion failed: output_len <= FP_ACC_WIDTH");
    }
    fmt::appender operator()(const e::NotMultipleOfOutputLen& x) const {
      return fmt::format_to(out, "the input length {} is not a multiple of output_len {}", x.len, x.output_len);
    }
    fmt::appender operator()(const e::RatioNotPowerOfTwo&) const {
      return fmt::format_to(out, "assertion failed: ratio.is_power_of_two()");
    }
    fmt::appender operator()(const e::NegativeWordCount& x) const {
      return fmt::format_to(out, "the word count {} is negative", x.count);
    }
    fmt::appender operator()(const e::NullOperand& x) const {
      return fmt::format_to(out, "an operand of {} words has no data", x.count);
    }
    // With 10 products and shift 2 this reads "groups of 2^2 products do not tile 10 products".
    fmt::appender operator()(const e::GroupsDoNotTile& x) const {
      return fmt::format_to(out, "groups of 2^{} products do not tile {} products", x.shift, x.products);
    }
    fmt::appender operator()(const e::UnknownRoundingMode& x) const {
      return fmt::format_to(out, "unknown fxp_shift_rounding_mode {}", x.mode);
    }
    fmt::appender operator()(const e::AdderInputLength& x) const {
      return fmt::format_to(out, "assertion `left == right` failed\n  left: {}\n right: 4", x.len);
    }
    fmt::appender operator()(const e::AdderGroupSize& x) const {
      // Zero and too large share one error type, so the value picks the text: 0 gets its own
      // message, 5 gets the assertion.
      if (x.group_size == 0) return fmt::format_to(out, "the group size must be positive");
      return fmt::format_to(out, "assertion failed: group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
    }
  };
  return base::visit_text(error, Text{out});
}

}  // namespace npu_virtual_platform
