/*
 * Turns a subtraction, a reduce kind and a tactic kind into text by appending to the caller's fmt
 * output; the tables and printed forms of kernels are built from these pieces.
 */
#include "npu-ir/tensor_kernel/kernel_records.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace npu_ir::tensor_kernel {

fmt::appender format_display(fmt::appender out, const Subtraction& subtraction) {
  // The cast hands std::visit the std::variant base that Subtraction derives from. With one lambda
  // per alternative and no catch-all, a new alternative fails to compile until it gets its text
  // here.
  return std::visit(base::Overloaded{
                        [&](const subtraction::None&) { return fmt::format_to(out, "sub: None"); },
                        [&](const subtraction::Single& s) { return fmt::format_to(out, "sub: Single({})", s.value); },
                        [&](const subtraction::Double& d) {
                          return fmt::format_to(out, "sub: Double{{values=[{},{}],axis={}}}", d.values[0], d.values[1],
                                                d.axis);
                        },
                        [&](const subtraction::Tensor&) { return fmt::format_to(out, "sub: Tensor"); },
                    },
                    static_cast<const Subtraction::variant&>(subtraction));
}

fmt::appender format_display(fmt::appender out, ReduceKind kind) {
  switch (kind) {
    case ReduceKind::Add: return fmt::format_to(out, "+");
    case ReduceKind::Max: return fmt::format_to(out, ">");
    case ReduceKind::Mul: return fmt::format_to(out, "*");
  }
  // Reached only by a value outside the three enumerators, which prints nothing.
  return out;
}

fmt::appender format_display(fmt::appender out, TacticKernelKind kind) {
  return fmt::format_to(out, "{}", base::reflect::enumerator_name(kind));
}

}  // namespace npu_ir::tensor_kernel
