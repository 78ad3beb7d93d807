#include "npu-executor-common/elementwise/binary_kernels.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "npu-executor-common/internal/binary_routes.h"

namespace npu_executor_common {

namespace {

using binary_routes::BinaryRoute;

const BinaryRoute* find_route(BinaryOp op, npu_ir_common::ElementKind lhs, npu_ir_common::ElementKind rhs,
                              npu_ir_common::ElementKind output) {
  const std::array sections{binary_routes::integer_routes(), binary_routes::float_routes(),
                            binary_routes::quantized_routes(), binary_routes::primitive_routes()};
  for (const auto& section : sections) {
    for (const BinaryRoute& route : section) {
      if (route.serves(op, lhs, rhs, output)) return &route;
    }
  }
  return nullptr;
}

base::Result<zip::Operand, BinaryKernelError> broadcast(const char* name, const ElementView& operand,
                                                        std::span<const size_t> shape) {
  base::NdResult<base::NdLayout> layout =
      base::broadcast_layout(operand.layout(), shape, host_scalar_size(operand.type().kind()));
  if (!layout) {
    return base::unexpected(binary_error::NotBroadcastable{
        name, {operand.shape().begin(), operand.shape().end()}, {shape.begin(), shape.end()}});
  }
  return zip::Operand{const_cast<std::byte*>(operand.base_bytes()), *std::move(layout)};
}

}  // namespace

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
  return std::visit(Text{out}, static_cast<const BinaryKernelError::variant&>(error));
}

base::Result<void, BinaryKernelError> compute_binary(BinaryOp op, const ElementViewMut& output, const ElementView& lhs,
                                                     const ElementView& rhs) {
  const BinaryRoute* route = find_route(op, lhs.type().kind(), rhs.type().kind(), output.type().kind());
  if (route == nullptr) {
    return base::unexpected(binary_error::NoKernel{op, lhs.type().kind(), rhs.type().kind(), output.type().kind()});
  }
  const binary_routes::BinaryCall call{op,
                                       {output.base_bytes(), output.layout()},
                                       VL_TRY(broadcast("lhs", lhs, output.shape())),
                                       VL_TRY(broadcast("rhs", rhs, output.shape())),
                                       &output.type(),
                                       &lhs.type(),
                                       &rhs.type()};
  route->entry(call);
  return {};
}

}  // namespace npu_executor_common
