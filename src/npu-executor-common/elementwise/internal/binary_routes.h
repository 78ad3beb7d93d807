// The route table of the binary kernels: which kernel serves an operator for the element kinds
// of its left operand, right operand and output. The table has one section per translation
// unit that compiles a family of kernels (binary_integer.cpp, binary_float.cpp,
// binary_quantized.cpp, binary_primitive.cpp); a route names its kernel's entry and the
// storage sizes it reads and writes, checked at compile time against the kinds it accepts.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/panic.h"
#include "npu-executor-common/elementwise/binary_op.h"
#include "npu-executor-common/internal/host_scalar_sizes.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-ir-common/element/element_kind.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_executor_common::binary_routes {

using npu_ir_common::ElementKind;

// One kernel call: the operands already broadcast to the output's shape.
struct BinaryCall {
  BinaryOp op;
  zip::Operand output;
  zip::Operand lhs;
  zip::Operand rhs;
  const npu_ir_common::ElementType* output_type;
  const npu_ir_common::ElementType* lhs_type;
  const npu_ir_common::ElementType* rhs_type;
};

using BinaryEntry = void (*)(const BinaryCall&);

class KindSet {
 public:
  constexpr KindSet(std::initializer_list<ElementKind> kinds) {
    for (const ElementKind kind : kinds) bits_ |= bit(kind);
  }
  // The kinds of one width class.
  static constexpr KindSet of_width(npu_ir_common::BitWidth width) {
    KindSet set({});
    for (const auto& info : npu_ir_common::kElementKinds) {
      if (info.bit_width == width) set.bits_ |= bit(info.kind);
    }
    return set;
  }

  constexpr bool contains(ElementKind kind) const { return (bits_ & bit(kind)) != 0; }
  // True when every kind of the set has host scalars of `size` bytes.
  constexpr bool all_of_size(size_t size) const {
    for (size_t kind = 0; kind < npu_ir_common::kElementKindCount; ++kind) {
      if ((bits_ >> kind & 1U) != 0 && kHostScalarSizes[kind] != size) return false;
    }
    return true;
  }

 private:
  static constexpr uint32_t bit(ElementKind kind) { return uint32_t{1} << static_cast<unsigned>(kind); }

  uint32_t bits_ = 0;
};

struct BinaryRoute {
  std::array<BinaryOp, 2> ops;  // the same operator twice for kernels of one operator
  KindSet lhs;
  KindSet rhs;
  KindSet output;
  BinaryEntry entry;
  // The storage sizes the entry reads and writes.
  size_t lhs_size;
  size_t rhs_size;
  size_t output_size;

  constexpr bool serves(BinaryOp op, ElementKind l, ElementKind r, ElementKind o) const {
    return (ops[0] == op || ops[1] == op) && lhs.contains(l) && rhs.contains(r) && output.contains(o);
  }
  constexpr bool fits_kinds() const {
    return lhs.all_of_size(lhs_size) && rhs.all_of_size(rhs_size) && output.all_of_size(output_size);
  }
};

template <size_t N>
constexpr bool routes_fit_kinds(const std::array<BinaryRoute, N>& routes) {
  for (const BinaryRoute& route : routes) {
    if (!route.fits_kinds()) return false;
  }
  return true;
}

// A kernel of one element function with nothing bound.
template <class F, class Out, class Lhs, class Rhs>
void plain_entry(const BinaryCall& call) {
  zip::zip_binary<Out, Lhs, Rhs>(call.output, call.lhs, call.rhs, F{});
}

// A kernel of two operators: the operator picks the element function once. Any other
// operator stops before an element is written (and, as no element would be visited, not at all
// for an empty output).
template <class First, class Second, class Out, class Lhs, class Rhs>
void two_kind_entry(const BinaryCall& call) {
  if (call.op == First::kOp) {
    zip::zip_binary<Out, Lhs, Rhs>(call.output, call.lhs, call.rhs, First{});
  } else if (call.op == Second::kOp) {
    zip::zip_binary<Out, Lhs, Rhs>(call.output, call.lhs, call.rhs, Second{});
  } else if (!call.output.layout->is_empty()) {
    base::panic_not_implemented(base::reflect::enumerator_name(call.op));
  }
}

template <class Out, class Lhs, class Rhs>
constexpr BinaryRoute route_to(BinaryEntry entry, std::array<BinaryOp, 2> ops, KindSet lhs, KindSet rhs,
                               KindSet output) {
  return {ops, lhs, rhs, output, entry, sizeof(Lhs), sizeof(Rhs), sizeof(Out)};
}

template <class F, class Out, class Lhs, class Rhs>
constexpr BinaryRoute route(BinaryOp op, KindSet lhs, KindSet rhs, KindSet output) {
  return route_to<Out, Lhs, Rhs>(&plain_entry<F, Out, Lhs, Rhs>, {op, op}, lhs, rhs, output);
}

// The left operand, the right operand and the output all of `kind`.
template <class F, class T>
constexpr BinaryRoute uniform_route(BinaryOp op, ElementKind kind) {
  return route<F, T, T, T>(op, {kind}, {kind}, {kind});
}

template <class First, class Second, class Out, class Lhs, class Rhs>
constexpr BinaryRoute two_kind_route(KindSet lhs, KindSet rhs, KindSet output) {
  return route_to<Out, Lhs, Rhs>(&two_kind_entry<First, Second, Out, Lhs, Rhs>, {First::kOp, Second::kOp}, lhs, rhs,
                                 output);
}

// The kernel that serves the operator for the three kinds, or null.
const BinaryRoute* find_route(BinaryOp op, ElementKind lhs, ElementKind rhs, ElementKind output);

std::span<const BinaryRoute> integer_routes();
std::span<const BinaryRoute> float_routes();
std::span<const BinaryRoute> quantized_routes();
std::span<const BinaryRoute> primitive_routes();

}  // namespace npu_executor_common::binary_routes
