/*
 * Turns a failed sprint build into its message by visiting the error variant with one lambda for
 * each alternative. Alternatives that wrap another error pass its text through without a prefix,
 * so the wrapped error alone must say what went wrong.
 */
#include "sprinter/edf/build_error.h"

#include "base/overloaded.h"

namespace sprinter {

namespace e = edf_build_error;

fmt::appender EdfBuildError::display(fmt::appender out) const {
  return base::visit_text(
      *this, [&](const e::Build& v) { return fmt::format_to(out, "{}", v.error); },
      [&](const e::Device& v) { return fmt::format_to(out, "{}", v.error); },
      [&](const e::Load& v) { return fmt::format_to(out, "{}", v.error); },
      [&](const e::Buffer& v) {
        return fmt::format_to(out, "`npu_ir::Buffer` size is not a multiple of {}", v.element_size);
      },
      [&](const e::InputCountMismatch& v) {
        // Expected comes first, then actual: 3 and 2 print as "Graph has 3 input(s) but only 2
        // TensorRef(s) are given".
        return fmt::format_to(out, "Graph has {} input(s) but only {} TensorRef(s) are given", v.expected, v.actual);
      },
      [&](const e::OutputCountMismatch& v) {
        return fmt::format_to(out, "Graph has {} output(s) but only {} TensorRef(s) are given", v.expected, v.actual);
      },
      [&](const e::UnsupportedIr& v) { return fmt::format_to(out, "Unsupported IR: {}", v.what); },
      [&](const e::UnsupportedDeviceType&) { return fmt::format_to(out, "Unsupported device type"); },
      [&](const e::UnsupportedTensorType&) { return fmt::format_to(out, "Unsupported tensor type"); },
      [&](const e::Tensor& v) { return fmt::format_to(out, "{}", v.error); });
}

}  // namespace sprinter
