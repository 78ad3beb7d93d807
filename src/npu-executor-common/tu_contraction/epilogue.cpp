/*
 * Turns the raw contraction result into the final output tensor. An optional vector program runs
 * first on the result and its vrf operands, and what it yields replaces the result; then a
 * conversion chosen from the output's element kind writes the values into the output. The
 * conversion is looked up before the program runs, so an output kind that cannot be written is
 * refused before any calculation.
 */
#include "npu-executor-common/tu_contraction/epilogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/nd_array.h"
#include "npu-executor-common/elementwise/bf16_rules.h"
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-executor-common/tu_contraction/float_kinds.h"
#include "npu-ir-common/access/tensor_cast.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::TensorLike;
using EpilogueWrite = base::Result<void, base::Report>;

// The values converted element by element and written into the output.
template <class From, class To, class Convert>
EpilogueWrite write_converted(TensorLike& output, const TensorLike& value, Convert convert) {
  // From is fixed by the output's kind, not by the value: float for the float kinds, int32_t for
  // the integer ones. Copying into an owned array lets the values be walked as one flat sequence
  // beside the converted array of the same shape.
  const base::NdArray<From> values = base::NdArray<From>::copy_of(VL_TRY(value.view<From>()));
  base::NdArray<To> converted = base::NdArray<To>::for_overwrite(values.shape()).value();
  std::ranges::transform(values.elements(), converted.elements().begin(), convert);
  return output.write_array(converted.view());
}

// Lets an output that needs no conversion use the same writing path as the others.
template <class T>
T unchanged_value(T x) {
  return x;
}

// Saturates before narrowing: 300 becomes 127 and -200 becomes -128, where the cast alone would
// wrap 300 to 44.
int8_t clamped_i8(int32_t x) { return static_cast<int8_t>(std::clamp(x, -128, 127)); }
npu_ir_common::bf16 narrowed_bf16(float x) { return npu_ir_common::bf16::from_bits(f32_to_bf16_flushing(x)); }
npu_ir_common::f8_e4 narrowed_e4(float x) { return npu_ir_common::f8_e4::from_f32(x); }
npu_ir_common::f8_e5 narrowed_e5(float x) { return npu_ir_common::f8_e5::from_f32(x); }

// The conversion into the output's kind; none for a kind the contraction cannot write.
using OutputConversion = EpilogueWrite (*)(TensorLike&, const TensorLike&);
// The lambdas capture nothing, so they convert to plain function pointers and a null pointer can
// stand for an unsupported kind. A new case must name the source type that the contraction or the
// program produces for it.
OutputConversion conversion_to(ElementKind kind) {
  switch (kind) {
    case ElementKind::Float32:
      return [](TensorLike& o, const TensorLike& v) {
        return write_converted<float, float>(o, v, unchanged_value<float>);
      };
    case ElementKind::Bfloat16:
      return [](TensorLike& o, const TensorLike& v) {
        return write_converted<float, npu_ir_common::bf16>(o, v, narrowed_bf16);
      };
    case ElementKind::Float8e4m3:
      return [](TensorLike& o, const TensorLike& v) {
        return write_converted<float, npu_ir_common::f8_e4>(o, v, narrowed_e4);
      };
    case ElementKind::Float8e5m2:
      return [](TensorLike& o, const TensorLike& v) {
        return write_converted<float, npu_ir_common::f8_e5>(o, v, narrowed_e5);
      };
    case ElementKind::RawInt8:
    case ElementKind::Int8:
      return [](TensorLike& o, const TensorLike& v) { return write_converted<int32_t, int8_t>(o, v, clamped_i8); };
    case ElementKind::RawInt32:
    case ElementKind::Int32:
      return [](TensorLike& o, const TensorLike& v) {
        return write_converted<int32_t, int32_t>(o, v, unchanged_value<int32_t>);
      };
    default: return nullptr;
  }
}

// Checked after the float vrfs were cast, so Float32 is the one float kind it has to admit.
bool is_vrf_kind(ElementKind kind) {
  return kind == ElementKind::Float32 || kind == ElementKind::RawInt32 || kind == ElementKind::Int32;
}

}  // namespace

base::Result<TensorLike, base::Report> apply_contraction_vector_ops(TensorLike result, std::vector<TensorLike> vrfs,
                                                                    TensorLike output,
                                                                    const std::optional<npu_ir::VectorOps>& program) {
  const OutputConversion convert = conversion_to(output.element_type.kind());
  if (convert == nullptr) {
    return base::unexpected(base::Report(fmt::format("unsupported types for vector ops (input: {}, output: {})",
                                                     result.element_type, output.element_type)));
  }
  // Without a program the vrfs are neither converted nor checked.
  if (program) {
    for (TensorLike& vrf : vrfs) {
      if (is_contraction_float_kind(vrf.element_type.kind())) VL_TRY(npu_ir_common::cast_to(vrf, ElementKind::Float32));
    }
    // An Int8 vrf, for example, is no float kind, so the loop leaves it alone and it is refused
    // here. An empty list passes, and the program then gets the contraction result as its only
    // operand.
    if (!std::ranges::all_of(vrfs, [](const TensorLike& vrf) { return is_vrf_kind(vrf.element_type.kind()); })) {
      return base::unexpected(base::Report("invalid vrf element types"));
    }
    // The contraction result comes first, then the vrfs in their given order. The pointers stay
    // valid because vrfs is not resized and result is assigned only after the calculation has
    // returned.
    std::vector<const TensorLike*> operands{&result};
    for (const TensorLike& vrf : vrfs) operands.push_back(&vrf);
    result = VL_TRY(calculate_vector_ops(*program, operands));
  }
  // output was taken by value, so the write fills this function's own tensor object, which is then
  // returned with its element type and shape as the caller gave them.
  VL_TRY(convert(output, result));
  return output;
}

}  // namespace npu_executor_common
