// The fixed-point records of quantized operations built from the operands' element types.
#include "npu-alu/quantized_elementwise.h"
#include "npu-alu/requantize_params.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_alu {
namespace {

using npu_ir_common::ElementType;

struct Quantization {
  double scale;
  int32_t zero_point;
};

// The scale is read before the zero point, so that a type with both faults stops on its scale.
Quantization quantization_of(const ElementType& type) {
  const double scale = type.scale();
  return {scale, type.zero_point()};
}

// The operands in the order the add/sub records take them: the larger scale first (the left
// operand on a tie), and whether that exchanged them.
struct OrderedOperands {
  Quantization first;
  Quantization second;
  Quantization output;
  bool swapped;
};

OrderedOperands order_by_scale(const ElementType& lhs, const ElementType& rhs, const ElementType& output) {
  const double lhs_scale = lhs.scale();
  const double rhs_scale = rhs.scale();
  const Quantization out{output.scale(), output.zero_point()};
  const bool swapped = rhs_scale > lhs_scale;
  const Quantization first = quantization_of(swapped ? rhs : lhs);
  const Quantization second = quantization_of(swapped ? lhs : rhs);
  return {first, second, out, swapped};
}

}  // namespace

AddSubParams AddSubParams::from_element_types(const ElementType& lhs, const ElementType& rhs,
                                              const ElementType& output) {
  const OrderedOperands o = order_by_scale(lhs, rhs, output);
  return for_add(o.first.zero_point, o.second.zero_point, o.output.zero_point, o.first.scale, o.second.scale,
                 o.output.scale);
}

AddSubParams AddSubParams::from_element_types_for_subtraction(const ElementType& lhs, const ElementType& rhs,
                                                              const ElementType& output) {
  const OrderedOperands o = order_by_scale(lhs, rhs, output);
  return for_sub(o.first.zero_point, o.second.zero_point, o.output.zero_point, o.swapped, o.first.scale, o.second.scale,
                 o.output.scale);
}

DivParams DivParams::from_element_types(const ElementType& lhs, const ElementType& rhs, const ElementType& output) {
  const Quantization a = quantization_of(lhs);
  const Quantization b = quantization_of(rhs);
  const Quantization c = quantization_of(output);
  return make(a.zero_point, b.zero_point, c.zero_point, a.scale, b.scale, c.scale);
}

RequantizeParams RequantizeParams::from_element_types(const ElementType& input, const ElementType& output) {
  const Quantization in = quantization_of(input);
  const Quantization out = quantization_of(output);
  return from_scales(in.zero_point, out.zero_point, in.scale, out.scale);
}

}  // namespace npu_alu
