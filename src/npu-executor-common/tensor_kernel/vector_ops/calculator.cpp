/*
 * Computes the value of one vector expression by dispatching on its kind and returning a new
 * tensor or an error. Operands come from the value map, which is only read here, or from
 * constants. Unary, conversion and binary expressions prepare typed views and an output record,
 * then let the element-wise writers allocate and fill the buffer. Since element types are labels
 * on 32-bit words, a binary result is first labelled for the writer that fills it and relabelled
 * to the operator's type afterwards.
 */
#include "npu-executor-common/tensor_kernel/vector_ops/calculator.h"

#include <fmt/format.h>

#include <bit>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/overloaded.h"
#include "npu-executor-common/tensor_kernel/vector_ops/align_operand.h"
#include "npu-executor-common/tensor_kernel/vector_ops/elementwise_writers.h"
#include "npu-executor-common/tensor_kernel/vector_ops/expression_paths.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/vector_program/type_checker.h"

namespace npu_executor_common {

namespace {

using npu_ir::VectorOperand;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Shape;
using npu_ir_common::TensorLike;
using vector_ops_common::AluBinaryOp;
using TensorResult = base::Result<TensorLike, base::Report>;
namespace operand = npu_ir::vector_operand;
namespace expr = npu_ir::vector_expr;

// The kind only labels the word; no conversion takes place, so the caller passes the bits already
// in that kind's form.
TensorLike scalar_word(ElementKind kind, uint32_t word) {
  TensorLike scalar(Shape(npu_ir_common::TaggedShape{}), kind);
  scalar.buffer = npu_ir_common::IrBuffer::from_vec(std::vector<uint32_t>{word});
  return scalar;
}

TensorResult operand_value(const VectorOperand& operand, const ValueMap& values) {
  return std::visit(base::Overloaded{
                        [&](const operand::Tensor&) -> TensorResult { return *VL_TRY(values.find(operand)); },
                        [](const operand::ConstFloat& c) -> TensorResult {
                          // The bits are kept, not the numeric value: 1.0f is stored as
                          // 0x3F800000, where a plain cast would store 1.
                          return scalar_word(ElementKind::Float32, std::bit_cast<uint32_t>(c.inner));
                        },
                        [](const operand::ConstInt& c) -> TensorResult {
                          return scalar_word(ElementKind::RawInt32, static_cast<uint32_t>(c.value));
                        },
                    },
                    static_cast<const VectorOperand::variant&>(operand));
}

// Float32 for the float kinds and the bit kinds on floats, RawInt32 for the others.
ElementKind binary_result_kind(AluBinaryOp op) {
  // This test relies on the order of the enumerators: whatever lies from BitAndF to BitXorF counts
  // as a bit kind on floats, so a new operator placed between them would be labelled Float32.
  const bool float_bits = op >= AluBinaryOp::BitAndF && op <= AluBinaryOp::BitXorF;
  return vector_ops_common::is_float_kind(op) || float_bits ? ElementKind::Float32 : ElementKind::RawInt32;
}

TensorResult calculate_unary(const expr::Unary& unary, const ValueMap& values) {
  const TensorLike& x = *VL_TRY(values.find(unary.operand));
  // The output takes the operand's shape and element type but no data; the writer allocates its
  // buffer.
  TensorLike output = x.clone_without_buffer();
  const base::NdView<float> view = VL_TRY(x.view<float>());
  VL_TRY(fill_unary(output, view, unary.op));
  return output;
}

TensorResult calculate_conversion(const expr::Conversion& conversion, const ValueMap& values) {
  const TensorLike& x = *VL_TRY(values.find(conversion.operand));
  if (const auto* to_fixed = std::get_if<npu_ir::fixed_point_conversion::FpToFxp>(&conversion.conversion)) {
    const base::NdView<float> view = VL_TRY(x.view<float>());
    TensorLike output(x.shape, ElementKind::RawInt32);
    VL_TRY(fill_float_to_fixed(output, view, to_fixed->int_width));
    return output;
  }
  // FpToFxp has returned above. std::get throws on any other alternative, so a further conversion
  // kind needs its own case before this line.
  const auto& to_float = std::get<npu_ir::fixed_point_conversion::FxpToFp>(conversion.conversion);
  // The element type is checked on its own because view_unchecked reads the words whatever their
  // label.
  VL_TRY(npu_ir_common::check_view_element_type<int32_t>(x.element_type));
  const base::NdView<int32_t> view = VL_TRY(x.view_unchecked<int32_t>());
  TensorLike output(x.shape, ElementKind::Float32);
  VL_TRY(fill_fixed_to_float(output, view, to_float.int_width));
  return output;
}

// A tensor with a constant: the tensor's words read as the constant's kind.
template <class C>
TensorResult calculate_with_constant(const expr::Binary& binary, const TensorLike& tensor, C constant,
                                     bool constant_left) {
  constexpr bool kFloat = std::is_same_v<C, float>;
  // The label is changed on a copy of the record, so the value in the map keeps its own type. A
  // word 0x3F800000 labelled as an integer is read as 1.0 when the constant is a float.
  TensorLike relabelled = tensor;
  relabelled.set_element_type(kFloat ? ElementKind::Float32 : ElementKind::RawInt32);
  TensorLike output = relabelled.clone_without_buffer();
  // The constant's type picks the writer, not the operator; a kind that the chosen evaluation
  // refuses comes back as an error.
  if constexpr (kFloat) {
    const base::NdView<float> view = VL_TRY(relabelled.view<float>());
    VL_TRY(fill_float_with_constant(output, view, binary.op, constant, constant_left));
  } else {
    const base::NdView<int32_t> view = VL_TRY(relabelled.view<int32_t>());
    VL_TRY(fill_int_with_constant(output, view, binary.op, constant, constant_left));
  }
  // This has to follow the fill, since the writer checks the output's label against the type it
  // stores.
  output.set_element_type(binary_result_kind(binary.op));
  return output;
}

// The error of cutting both shapes' labelled axes at each other's boundaries, if any; the
// shapes themselves stay as they are.
base::Result<void, base::Report> check_common_axes(const npu_ir_common::BufferShape& a,
                                                   const npu_ir_common::BufferShape& b) {
  // Splitting may cut the shapes it is given, so it runs on copies and only its error is passed
  // on.
  npu_ir_common::BufferShape a_cut = a;
  npu_ir_common::BufferShape b_cut = b;
  return a_cut.split_common_axes_with(b_cut);
}

// A partitioned lhs takes both operands to their buffer shapes, the rhs's without its axes of
// size 1 (a unit axis of a tag the lhs lacks then takes no part in the alignment), once the
// two agree on their common axes.
base::Result<void, base::Report> to_buffer_shapes(TensorLike& a, TensorLike& b) {
  if (!a.shape.is_partitioned()) return {};
  npu_ir_common::BufferShape a_buffer = VL_TRY(a.shape.to_buffer_shape());
  npu_ir_common::BufferShape b_buffer = VL_TRY(b.shape.to_buffer_shape());
  // The unit axes must go before the common-axes check, so that they take part neither there nor
  // in the later alignment.
  b_buffer.squeeze();
  VL_TRY(check_common_axes(a_buffer, b_buffer));
  Shape a_shape(std::move(a_buffer));
  Shape b_shape(std::move(b_buffer));
  // Both shapes are replaced only after the last step that can return an error, so a failure
  // leaves a and b as they were.
  a.shape = std::move(a_shape);
  b.shape = std::move(b_shape);
  return {};
}

// The output must already have the broadcast shape, because both operands are aligned to it. After
// that the k-th element of each view belongs to the k-th result, whatever axis order the operands
// had.
template <class T>
base::Result<void, base::Report> fill_pair(TensorLike& output, const TensorLike& a, const TensorLike& b,
                                           AluBinaryOp op) {
  const base::NdView<T> lhs = VL_TRY(aligned_words<T>(a, output.shape));
  const base::NdView<T> rhs = VL_TRY(aligned_words<T>(b, output.shape));
  if constexpr (std::is_same_v<T, float>) {
    return fill_float_pair(output, lhs, rhs, op);
  } else {
    return fill_int_pair(output, lhs, rhs, op);
  }
}

TensorResult calculate_tensor_pair(const expr::Binary& binary, const ValueMap& values) {
  // These are copies because to_buffer_shapes rewrites the shapes, which must not reach the values
  // in the map.
  TensorLike a = *VL_TRY(values.find(binary.lhs));
  TensorLike b = *VL_TRY(values.find(binary.rhs));
  VL_TRY(to_buffer_shapes(a, b));
  // The view errors come before the shape's.
  VL_TRY(a.view_unchecked<uint32_t>());
  VL_TRY(b.view_unchecked<uint32_t>());
  // The common shape depends on the shapes as to_buffer_shapes left them, so that call must come
  // first.
  Shape shape = VL_TRY(npu_ir::broadcast_shape(a.shape, b.shape));
  const bool floats = vector_ops_common::is_float_kind(binary.op);
  // A label for the time of the fill only: it has to suit the writer's host type, float or
  // int32_t.
  const ElementType words_type =
      floats ? ElementType(ElementKind::Float32) : VL_TRY(ElementType::int32_with_scale(1.0));
  TensorLike output(std::move(shape), words_type);
  if (floats) {
    VL_TRY(fill_pair<float>(output, a, b, binary.op));
  } else {
    VL_TRY(fill_pair<int32_t>(output, a, b, binary.op));
  }
  // An operator from BitAndF to BitXorF that is_float_kind does not count as float is computed on
  // int32 words and gets its Float32 label here.
  output.set_element_type(binary_result_kind(binary.op));
  return output;
}

TensorResult calculate_binary(const expr::Binary& binary, const ValueMap& values) {
  const auto* lhs_tensor = std::get_if<operand::Tensor>(&binary.lhs);
  const auto* rhs_tensor = std::get_if<operand::Tensor>(&binary.rhs);
  if (lhs_tensor && rhs_tensor) return calculate_tensor_pair(binary, values);
  if (lhs_tensor || rhs_tensor) {
    const VectorOperand& tensor_side = lhs_tensor ? binary.lhs : binary.rhs;
    const VectorOperand& constant = lhs_tensor ? binary.rhs : binary.lhs;
    const TensorLike& tensor = *VL_TRY(values.find(tensor_side));
    // Exactly one side is a tensor here, so a tensor on the right means the constant is on the
    // left. The writer needs this for operators where order counts: 5 - x is not x - 5.
    const bool constant_left = rhs_tensor != nullptr;
    if (const auto* c = std::get_if<operand::ConstFloat>(&constant)) {
      return calculate_with_constant(binary, tensor, c->inner, constant_left);
    }
    // A constant that is not a ConstFloat must be a ConstInt, as the tensor side was singled out
    // above.
    return calculate_with_constant(binary, tensor, std::get<operand::ConstInt>(constant).value, constant_left);
  }
  return base::unexpected(base::Report(fmt::format("unexpected {:?} operands - {:?} {:?}", base::dbg(binary.op),
                                                   base::dbg(binary.lhs), base::dbg(binary.rhs))));
}

}  // namespace

// Builds a new layout over the tensor's existing words in three steps: align by tags, broadcast to
// the target's sizes, lay over the buffer's bytes. The returned view owns nothing, so the tensor's
// buffer must outlive it.
template <class T>
base::Result<base::NdView<T>, base::Report> aligned_words(const TensorLike& tensor, const Shape& target) {
  const base::NdView<T> view = VL_TRY(tensor.view_unchecked<T>());
  base::NdLayout aligned = VL_TRY(align_operand(tensor.shape, target, view.layout()));
  const std::vector<uint64_t> sizes = target.to_sizes();
  const base::NdDims dims(sizes.begin(), sizes.end());
  // Repeats axes of size 1: aligned sizes 1, 4 against a target of 3, 4 give three rows that read
  // the same four words.
  auto broadcast = base::broadcast_layout(aligned, dims, sizeof(T));
  if (!broadcast) {
    return base::unexpected(base::Report(fmt::format("{} does not broadcast to {}", tensor.shape, target)));
  }
  // The offset travels inside the layout, so the bytes passed are the whole buffer.
  auto words = base::NdView<T>::over_bytes(std::as_bytes(tensor.buffer.as_slice()), std::move(*broadcast));
  if (!words) return base::unexpected(base::Report(fmt::format("{}", words.error())));
  return *words;
}

// The template's body is in this source file and the header only declares it, so a further word
// type needs an instantiation here and an extern declaration there, or linking fails.
template base::Result<base::NdView<float>, base::Report> aligned_words(const TensorLike&, const Shape&);
template base::Result<base::NdView<int32_t>, base::Report> aligned_words(const TensorLike&, const Shape&);
template base::Result<base::NdView<uint32_t>, base::Report> aligned_words(const TensorLike&, const Shape&);
template base::Result<base::NdView<uint8_t>, base::Report> aligned_words(const TensorLike&, const Shape&);

// Every alternative needs a handler, or std::visit does not compile. Branch arms call back into
// this function, so expressions nest to any depth the stack allows.
TensorResult calculate_expression(const npu_ir::VectorExpr& expression, const ValueMap& values) {
  return std::visit(base::Overloaded{
                        [&](const expr::Identity& e) { return operand_value(e.operand, values); },
                        [&](const expr::MockCast& e) { return operand_value(e.operand, values); },
                        [&](const expr::Unary& e) { return calculate_unary(e, values); },
                        [&](const expr::Binary& e) { return calculate_binary(e, values); },
                        [&](const expr::Reduce& e) { return calculate_reduce(e, values); },
                        [&](const expr::Branch& e) { return calculate_branch(e, values); },
                        [&](const expr::Conversion& e) { return calculate_conversion(e, values); },
                    },
                    static_cast<const npu_ir::VectorExpr::variant&>(expression));
}

}  // namespace npu_executor_common
