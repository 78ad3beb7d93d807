// The kernels of quantized 8-bit operands: Add and Sub in fixed point, Mul through the scales
// (in 32-bit arithmetic where the zero points allow),
// Div through a fixed-point reciprocal of the divisor.
// Their element functions are bound to the three element types' zero points and scales once
// per call. Dense runs of the 8-bit Mul, Add and Sub compute eight lanes at a time where the
// processor has AVX2 and the parameters allow, sixteen where the Mul's output scale and zero
// points and the Add's and Sub's small sums allow (quantized_lanes.h). Elsewhere the fixed-point
// sums look up the terms of their operands' values, or on large arrays the sums of all 65,536
// operand pairs, computed first.
#include <array>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/nd_shape.h"
#include "npu-executor-common/elementwise/internal/binary_routes.h"
#include "npu-executor-common/elementwise/internal/element_functions.h"
#include "npu-executor-common/elementwise/internal/quantized_lanes.h"
#include "npu-executor-common/elementwise/quantized_mul.h"

namespace npu_executor_common::binary_routes {

using namespace elements;
using enum BinaryOp;
using K = ElementKind;

namespace {

// Tabulating the sum for all 65,536 operand pairs pays from a few times as many elements on;
// the terms of the 256 values of each operand pay from a few times as many.
constexpr size_t kTabulatedPairs = size_t{1} << 18;
constexpr size_t kTabulatedTerms = size_t{1} << 10;

size_t byte_index(auto value) { return static_cast<uint8_t>(value); }

template <class Out>
struct PairTable {
  const Out* table;

  template <class In>
  Out operator()(In l, In r) const {
    return table[byte_index(l) << 8 | byte_index(r)];
  }
};

template <class Out>
struct SumOfTabulatedTerms {
  const int32_t* first;
  const int32_t* second;
  npu_alu::AddSubParams params;

  template <class In>
  Out operator()(In l, In r) const {
    return clamped_to<Out>(requantized_output(base::wrapping_add(first[byte_index(l)], second[byte_index(r)]), params));
  }
};

// The sums of the first and second operands, the one of the larger scale first; the element
// function as the number of elements and the layouts make it cheapest, every one giving the
// same values, and the lanes for the dense runs where they serve (they also fill the pair
// table).
template <class Out, class In>
void requantized_sums_with(const zip::Operand& output, const zip::Operand& first, const zip::Operand& second,
                           const npu_alu::AddSubParams& params, const std::optional<quantized_lanes::AnyLanes>& lanes) {
  const size_t elements = output.layout->element_count();
  const RequantizedSum<Out> sum{params};
  const auto zip_with = [&](const auto& element) {
    if (lanes) {
      zip::zip_binary<Out, In, In>(output, first, second, quantized_lanes::Laned{element, *lanes});
    } else {
      zip::zip_binary<Out, In, In>(output, first, second, element);
    }
  };
  // Operands and output all row-major leave the lanes every element but a few at the ends of
  // the runs: no table pays.
  const bool all_dense = base::is_row_major_contiguous(*output.layout) &&
                         base::is_row_major_contiguous(*first.layout) && base::is_row_major_contiguous(*second.layout);
  if (lanes && all_dense) {
    zip_with(sum);
  } else if (elements >= kTabulatedPairs) {
    std::vector<Out> table(size_t{1} << 16);
    if (lanes) {
      lanes->tabulate(reinterpret_cast<std::byte*>(table.data()));
    } else {
      for (size_t l = 0; l < 256; ++l) {
        for (size_t r = 0; r < 256; ++r) table[l << 8 | r] = sum(static_cast<In>(l), static_cast<In>(r));
      }
    }
    zip_with(PairTable<Out>{table.data()});
  } else if (elements >= kTabulatedTerms) {
    std::array<int32_t, 256> first_terms;
    std::array<int32_t, 256> second_terms;
    for (size_t value = 0; value < 256; ++value) {
      first_terms[value] = requantized_first_term(static_cast<In>(value), params);
      second_terms[value] = requantized_second_term(static_cast<In>(value), params);
    }
    zip_with(SumOfTabulatedTerms<Out>{first_terms.data(), second_terms.data(), params});
  } else {
    zip_with(sum);
  }
}

// The 16-bit lanes of small sums where they serve, else the 32-bit ones where those do.
template <class Out, class In>
void requantized_sums(const zip::Operand& output, const zip::Operand& first, const zip::Operand& second,
                      const npu_alu::AddSubParams& params) {
  using quantized_lanes::AnyLanes;
  if constexpr (std::is_same_v<In, Out>) {
    if (const auto lanes = quantized_lanes::ShortSumLanes::of<In>(params, output.layout->element_count())) {
      return requantized_sums_with<Out, In>(output, first, second, params, AnyLanes(*lanes));
    }
  }
  const auto lanes = quantized_lanes::AddSubLanes::of<In, Out>(params);
  requantized_sums_with<Out, In>(output, first, second, params,
                                 lanes ? std::optional<AnyLanes>(AnyLanes(*lanes)) : std::nullopt);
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
  requantized_sums<Out, In>(call.output, exchanged ? call.rhs : call.lhs, exchanged ? call.lhs : call.rhs, params);
}

// In 32 bits where the zero points allow it (the same values, vectorised), else in 64; the
// 8-bit outputs' dense runs in AVX2 lanes where those serve, 16-bit ones first.
template <class Out, class In>
void quantized_mul_entry(const BinaryCall& call) {
  const auto wide = QuantizedMulElement<In, Out>::bound_to(*call.lhs_type, *call.rhs_type, *call.output_type);
  if (const auto narrow = NarrowQuantizedMulElement<In, Out>::of(wide)) {
    if constexpr (std::is_same_v<In, Out>) {
      using quantized_lanes::AnyLanes;
      using quantized_lanes::Laned;
      if (const auto lanes = quantized_lanes::ShortProductLanes::of(*narrow, call.output.layout->element_count())) {
        zip::zip_binary<Out, In, In>(call.output, call.lhs, call.rhs, Laned{*narrow, AnyLanes(*lanes)});
        return;
      }
      if (const auto lanes = quantized_lanes::MulLanes::of(*narrow)) {
        zip::zip_binary<Out, In, In>(call.output, call.lhs, call.rhs, Laned{*narrow, AnyLanes(*lanes)});
        return;
      }
    }
    zip::zip_binary<Out, In, In>(call.output, call.lhs, call.rhs, *narrow);
  } else {
    zip::zip_binary<Out, In, In>(call.output, call.lhs, call.rhs, wide);
  }
}

// A divisor at its zero point gives the end of the range on the dividend's side; a quotient
// too small for the rescale's last shift is the output zero point.
template <class T>
struct QuantizedQuotient {
  npu_alu::DivParams params;

  T operator()(T l, T r) const {
    if constexpr (std::is_same_v<T, int8_t>) {
      return npu_alu::quantized_div_i8(params, l, r);
    } else {
      return npu_alu::quantized_div_u8(params, l, r);
    }
  }
};

template <class T>
void quantized_div_entry(const BinaryCall& call) {
  const auto [lhs_zero_point, lhs_scale] = call.lhs_type->zero_point_and_scale();
  const auto [rhs_zero_point, rhs_scale] = call.rhs_type->zero_point_and_scale();
  const auto [output_zero_point, output_scale] = call.output_type->zero_point_and_scale();
  zip::zip_binary<T, T, T>(call.output, call.lhs, call.rhs,
                           QuantizedQuotient<T>{npu_alu::DivParams::make(
                               lhs_zero_point, rhs_zero_point, output_zero_point, lhs_scale, rhs_scale, output_scale)});
}

template <class Out, class In, BinaryOp Op>
constexpr BinaryRoute requantized_route(ElementKind in, ElementKind output) {
  return route_to<Out, In, In>(&requantized_entry<Out, In, Op>, {Op, Op}, {in}, {in}, {output});
}

template <class T>
constexpr BinaryRoute uniform_route_to(BinaryEntry entry, BinaryOp op, ElementKind kind) {
  return route_to<T, T, T>(entry, {op, op}, {kind}, {kind}, {kind});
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
      uniform_route_to<uint8_t>(&quantized_div_entry<uint8_t>, Div, K::Uint8),
      uniform_route_to<int8_t>(&quantized_div_entry<int8_t>, Div, K::Int8),
  };
  static_assert(routes_fit_kinds(kRoutes));
  return kRoutes;
}

}  // namespace npu_executor_common::binary_routes
