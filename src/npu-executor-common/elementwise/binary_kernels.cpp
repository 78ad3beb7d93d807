/*
 * Finds the kernel route for an operator and three element kinds and runs it over the views'
 * memory. The family tables are gathered on first use into one list per operator, which later
 * lookups only read. compute_binary searches that list, then passes the views' own layouts to the
 * route when the shapes agree, or stretched ones from run_broadcast when they differ. Both errors
 * are returned before a kernel starts.
 */
#include "npu-executor-common/elementwise/binary_kernels.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/overloaded.h"
#include "npu-executor-common/elementwise/internal/binary_routes.h"

namespace npu_executor_common {

namespace {

using binary_routes::BinaryRoute;

// The routes of each operator, in table order, gathered once.
const std::array<std::vector<const BinaryRoute*>, kBinaryOpCount>& routes_by_op() {
  // A local static is initialized once, even when several threads make the first call together.
  static const auto table = [] {
    std::array<std::vector<const BinaryRoute*>, kBinaryOpCount> by_op;
    // find_route takes the first match, so this order would settle a tie between sections.
    for (const auto& section : {binary_routes::integer_routes(), binary_routes::float_routes(),
                                binary_routes::quantized_routes(), binary_routes::primitive_routes()}) {
      for (const BinaryRoute& route : section) {
        for (size_t op = 0; op < kBinaryOpCount; ++op) {
          // A route that names two operators enters both lists; one that repeats an operator in
          // both slots enters its list once.
          if (route.ops[0] == BinaryOp(op) || route.ops[1] == BinaryOp(op)) by_op[op].push_back(&route);
        }
      }
    }
    return by_op;
  }();
  return table;
}

// The shapes are copied into vectors, so the error can outlive the views.
BinaryKernelError not_broadcastable(const char* name, const ElementView& operand, std::span<const size_t> shape) {
  return binary_error::NotBroadcastable{
      name, {operand.shape().begin(), operand.shape().end()}, {shape.begin(), shape.end()}};
}

void run_route(const BinaryRoute& route, BinaryOp op, const ElementViewMut& output, const ElementView& lhs,
               const base::NdLayout& lhs_layout, const ElementView& rhs, const base::NdLayout& rhs_layout) {
  // Operands and output share one mutable pointer type, hence the casts; a kernel must still only
  // read the operands. Layouts go by address and have to live until the entry returns.
  route.entry({op,
               {output.base_bytes(), &output.layout()},
               {const_cast<std::byte*>(lhs.base_bytes()), &lhs_layout},
               {const_cast<std::byte*>(rhs.base_bytes()), &rhs_layout},
               &output.type(),
               &lhs.type(),
               &rhs.type()});
}

// The operands stretched to the output's shape first.
base::Result<void, BinaryKernelError> run_broadcast(const BinaryRoute& route, BinaryOp op, const ElementViewMut& output,
                                                    const ElementView& lhs, const ElementView& rhs) {
  // Only the layout changes; the kernel rereads the same operand bytes. A [3] operand for a [2, 3]
  // output has its row used twice, while a [2] operand fails because 2 meets 3.
  const auto stretch = [&](const ElementView& operand) {
    return base::broadcast_layout(operand.layout(), output.shape(), host_scalar_size(operand.type().kind()));
  };
  const base::NdResult<base::NdLayout> lhs_layout = stretch(lhs);
  if (!lhs_layout) return base::unexpected(not_broadcastable("lhs", lhs, output.shape()));
  // Both layouts are settled before the route runs, so a misfit on the right also leaves the
  // output untouched.
  const base::NdResult<base::NdLayout> rhs_layout = stretch(rhs);
  if (!rhs_layout) return base::unexpected(not_broadcastable("rhs", rhs, output.shape()));
  run_route(route, op, output, lhs, *lhs_layout, rhs, *rhs_layout);
  return {};
}

}  // namespace

// Null means that no route serves the triple, which callers must check.
const BinaryRoute* binary_routes::find_route(BinaryOp op, npu_ir_common::ElementKind lhs,
                                             npu_ir_common::ElementKind rhs, npu_ir_common::ElementKind output) {
  for (const BinaryRoute* route : routes_by_op()[static_cast<size_t>(op)]) {
    if (route->serves(op, lhs, rhs, output)) return route;
  }
  return nullptr;
}

fmt::appender format_display(fmt::appender out, const BinaryKernelError& error) {
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const binary_error::NoKernel& e) const {
      return fmt::format_to(out, "no element-wise kernel computes {} of ({}, {}) -> {}",
                            base::reflect::enumerator_name(e.op), npu_ir_common::variant_name(e.lhs),
                            npu_ir_common::variant_name(e.rhs), npu_ir_common::variant_name(e.output));
    }
    fmt::appender operator()(const binary_error::NotBroadcastable& e) const {
      return fmt::format_to(out, "the {} of shape [{}] cannot be broadcast to the output's shape [{}]", e.operand,
                            fmt::join(e.shape, ", "), fmt::join(e.output_shape, ", "));
    }
  };
  return base::visit_text(error, Text{out});
}

base::Result<void, BinaryKernelError> compute_binary(BinaryOp op, const ElementViewMut& output, const ElementView& lhs,
                                                     const ElementView& rhs) {
  // Kinds are looked up before shapes are compared, so a call wrong in both reports NoKernel.
  const BinaryRoute* route = binary_routes::find_route(op, lhs.type().kind(), rhs.type().kind(), output.type().kind());
  if (route == nullptr) {
    return base::unexpected(binary_error::NoKernel{op, lhs.type().kind(), rhs.type().kind(), output.type().kind()});
  }
  // Rank counts too: [3] against [1, 3] is unequal and takes the broadcast path.
  if (!std::ranges::equal(lhs.shape(), output.shape()) || !std::ranges::equal(rhs.shape(), output.shape())) {
    return run_broadcast(*route, op, output, lhs, rhs);
  }
  run_route(*route, op, output, lhs, lhs.layout(), rhs, rhs.layout());
  return {};
}

}  // namespace npu_executor_common
