// One table of narrowings by the pair of element kinds, shared by the conversion of computed
// tensors and the cast unit.
#include "npu-executor-common/kernels/element_conversion.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "npu-executor-common/elementwise/unary_kernels.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using Buffer = base::Result<IrBuffer, base::Report>;
using K = ElementKind;

// The input's elements read as In in logical order (its element kind was settled by the row),
// converted and laid into the output's layout.
template <class In, class Out, base::NdArray<Out> (*convert)(base::NdView<In>)>
Buffer narrowed(const TensorLike& input, TensorLike output) {
  // The view is read with the row's In alone, so Int32 input reaches here as int32_t through the
  // RawInt32 rows.
  const base::NdView<In> view = VL_TRY(input.view_unchecked<In>());
  const base::NdArray<Out> values = convert(view);
  VL_TRY(output.write_array(values.view()));
  // The output was taken by value, so its freshly written buffer can be moved out without touching
  // the caller's tensor.
  return std::move(output).into_buffer();
}

using Narrowing = Buffer (*)(const TensorLike&, TensorLike);

// `from` is the family's kind: Float32, or RawInt32 for the 32-bit integers.
struct NarrowingRow {
  ElementKind from;
  ElementKind to;
  Narrowing narrowing;
  // True for rows that cast_unit_narrowing may also pick; convert_tensor_elements accepts a row
  // whatever this says.
  bool cast_unit;
};

// The converter is a template argument, so each row stores a plain pointer to its own
// instantiation of narrowed. Out must be the storage type of `to`, since the output is written as
// Out.
template <class Out, base::NdArray<Out> (*convert)(base::NdView<float>)>
constexpr NarrowingRow from_f32(ElementKind to, bool cast_unit) {
  return {K::Float32, to, narrowed<float, Out, convert>, cast_unit};
}
template <class Out, base::NdArray<Out> (*convert)(base::NdView<int32_t>)>
constexpr NarrowingRow from_i32(ElementKind to, bool cast_unit) {
  return {K::RawInt32, to, narrowed<int32_t, Out, convert>, cast_unit};
}

// Each pair of kinds occurs once, so the order of the rows does not matter. RawInt8 and Int8 share
// a converter but need separate rows, because only RawInt8 is open to the cast unit. Pairs that
// need no conversion have no row.
constexpr NarrowingRow kNarrowings[] = {
    from_f32<npu_ir_common::bf16, f32_array_to_bf16>(K::Bfloat16, true),
    from_f32<npu_ir_common::f16, f32_array_to_f16>(K::Float16, true),
    from_f32<npu_ir_common::f8_e4, f32_array_to_f8_e4m3>(K::Float8e4m3, true),
    from_f32<npu_ir_common::f8_e5, f32_array_to_f8_e5m2>(K::Float8e5m2, true),
    from_i32<int8_t, i32_array_to_i8>(K::RawInt8, true),
    from_i32<int16_t, i32_array_to_i16>(K::RawInt16, true),
    from_i32<int8_t, i32_array_to_i8>(K::Int8, false),
    from_i32<npu_ir_common::i4, i32_array_to_i4>(K::RawInt4, false),
    from_i32<npu_ir_common::i4, i32_array_to_i4>(K::Int4, false),
    from_i32<bool, i32_array_to_bool>(K::Bool, false),
};

const NarrowingRow* find_row(ElementKind from, ElementKind to, bool cast_unit_only) {
  for (const NarrowingRow& row : kNarrowings) {
    if (row.from == from && row.to == to && (row.cast_unit || !cast_unit_only)) return &row;
  }
  return nullptr;
}

}  // namespace

// The input is taken by value so that the identity case can hand its buffer on by a move.
Buffer convert_tensor_elements(TensorLike input, const TensorLike& output) {
  const ElementKind from = input.element_type.kind();
  const ElementKind to = output.element_type.kind();
  ElementKind family = from;
  // Folding Int32 into RawInt32 lets one set of rows serve both kinds.
  if (from == K::Int32) family = K::RawInt32;
  if (family != K::Float32 && family != K::RawInt32) {
    return base::unexpected(base::Report(fmt::format("unsupported input element type: {}", input.element_type)));
  }
  // This has to come before the lookup: Int32 to RawInt32, for example, has no row and would be
  // reported as an unsupported output.
  const bool identity = family == K::Float32 ? to == K::Float32 : (to == K::RawInt32 || to == K::Int32);
  if (identity) return std::move(input).into_buffer();
  const NarrowingRow* row = find_row(family, to, false);
  if (row == nullptr) {
    return base::unexpected(base::Report(fmt::format("unsupported output element type: {}", output.element_type)));
  }
  return row->narrowing(input, output.clone_without_buffer());
}

// The input kind is not folded here, so Int32 to RawInt8 gives nullopt although the conversion
// above accepts it. An empty optional means no row matched; a failure while converting is an error
// inside the Result.
std::optional<Buffer> cast_unit_narrowing(const TensorLike& input, const TensorLike& output) {
  const NarrowingRow* row = find_row(input.element_type.kind(), output.element_type.kind(), true);
  if (row == nullptr) return std::nullopt;
  return row->narrowing(input, output.clone_without_buffer());
}

}  // namespace npu_executor_common
