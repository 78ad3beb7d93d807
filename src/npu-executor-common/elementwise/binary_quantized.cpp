// The kernels of quantized 8-bit operands: Add and Sub in fixed point, Mul through the scales.
// Their element functions are bound to the three element types' zero points and scales once
// per call. On large arrays the function is tabulated first for all 65,536 operand pairs, and
// each element is looked up.
#include <vector>

#include "npu-executor-common/elementwise/quantized_mul.h"
#include "npu-executor-common/internal/binary_routes.h"
#include "npu-executor-common/internal/element_functions.h"

namespace npu_executor_common::binary_routes {

using namespace elements;
using enum BinaryOp;
using K = ElementKind;

namespace {

// Tabulating costs 65,536 evaluations; it pays from a few times as many elements on.
constexpr size_t kTabulatedElements = size_t{1} << 18;

template <class Out>
struct ByteTable {
  const Out* table;

  template <class Lhs, class Rhs>
  Out operator()(Lhs l, Rhs r) const {
    return table[(size_t{static_cast<uint8_t>(l)} << 8) | static_cast<uint8_t>(r)];
  }
};

template <class Out, class In, class F>
void zip_bytes(const zip::Operand& output, const zip::Operand& lhs, const zip::Operand& rhs, const F& f) {
  static_assert(sizeof(In) == 1);
  if (output.layout->element_count() < kTabulatedElements) {
    zip::zip_binary<Out, In, In>(output, lhs, rhs, f);
    return;
  }
  std::vector<Out> table(size_t{1} << 16);
  for (size_t l = 0; l < 256; ++l) {
    for (size_t r = 0; r < 256; ++r) table[l << 8 | r] = f(static_cast<In>(l), static_cast<In>(r));
  }
  zip::zip_binary<Out, In, In>(output, lhs, rhs, ByteTable<Out>{table.data()});
}

// The operand of the larger scale goes first (the left one on a tie); the parameters record
// whether that exchanged the operands of a difference, so the result is always left op right.
template <class Out, class In, BinaryOp Op>
void requantized_entry(const BinaryCall& call) {
  const auto [lhs_zero_point, lhs_scale] = call.lhs_type->zero_point_and_scale();
  const auto [rhs_zero_point, rhs_scale] = call.rhs_type->zero_point_and_scale();
  const auto [output_zero_point, output_scale] = call.output_type->zero_point_and_scale();
  const bool exchanged = rhs_scale > lhs_scale;
  const int32_t first_zero_point = exchanged ? rhs_zero_point : lhs_zero_point;
  const int32_t second_zero_point = exchanged ? lhs_zero_point : rhs_zero_point;
  const double first_scale = exchanged ? rhs_scale : lhs_scale;
  const double second_scale = exchanged ? lhs_scale : rhs_scale;
  const npu_alu::AddSubParams params =
      Op == Add ? npu_alu::AddSubParams::for_add(first_zero_point, second_zero_point, output_zero_point, first_scale,
                                                 second_scale, output_scale)
                : npu_alu::AddSubParams::for_sub(first_zero_point, second_zero_point, output_zero_point, exchanged,
                                                 first_scale, second_scale, output_scale);
  zip_bytes<Out, In>(call.output, exchanged ? call.rhs : call.lhs, exchanged ? call.lhs : call.rhs,
                     RequantizedSum<Out>{params});
}

template <class Out, class In>
void quantized_mul_entry(const BinaryCall& call) {
  zip_bytes<Out, In>(call.output, call.lhs, call.rhs,
                     QuantizedMulElement<In, Out>::bound_to(*call.lhs_type, *call.rhs_type, *call.output_type));
}

template <class Out, class In, BinaryOp Op>
constexpr BinaryRoute requantized_route(ElementKind in, ElementKind output) {
  return route_to<Out, In, In>(&requantized_entry<Out, In, Op>, {Op, Op}, {in}, {in}, {output});
}

template <class Out, class In>
constexpr BinaryRoute quantized_mul_route(ElementKind in, ElementKind output) {
  return route_to<Out, In, In>(&quantized_mul_entry<Out, In>, {Mul, Mul}, {in}, {in}, {output});
}

}  // namespace

std::span<const BinaryRoute> quantized_routes() {
  static constexpr std::array kRoutes{
      requantized_route<uint8_t, uint8_t, Add>(K::Uint8, K::Uint8),
      requantized_route<uint8_t, uint8_t, Sub>(K::Uint8, K::Uint8),
      requantized_route<int8_t, int8_t, Add>(K::Int8, K::Int8),
      requantized_route<int8_t, int8_t, Sub>(K::Int8, K::Int8),
      requantized_route<int32_t, int8_t, Sub>(K::Int8, K::Int32),
      quantized_mul_route<uint8_t, uint8_t>(K::Uint8, K::Uint8),
      quantized_mul_route<int8_t, int8_t>(K::Int8, K::Int8),
      quantized_mul_route<int32_t, int8_t>(K::Int8, K::Int32),
  };
  static_assert(routes_fit_kinds(kRoutes));
  return kRoutes;
}

}  // namespace npu_executor_common::binary_routes
