/*
 * Runs one vector-engine operation as plain host loops. Most routines take the same path: check
 * the parameters, read the operands as typed elements in row-major order, fill a new vector and
 * wrap it as a tensor with the engine's output shape. The contractions find both operands in the
 * one input, as alternating groups, while the register operations take further operands from the
 * register buffers. For some operations the presence of quantization parameters chooses between a
 * float and an integer routine. Failures return through VL_TRY, so the order of the checks decides
 * which report a caller sees.
 */
#include "npu-ir/tu_commands/vector_engine_calculation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "base/float_text.h"
#include "npu-alu/fixed_point.h"
#include "npu-alu/quantized_elementwise.h"
#include "npu-alu/requantize_params.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir/tu_commands/ve_element_loops.h"

namespace npu_ir {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementType;
using npu_ir_common::HostVec;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using Calculated = base::Result<TensorLike, base::Report>;
using RegisterBuffers = std::optional<std::vector<IrBuffer>>;

// The buffer's elements laid out by `shape`, in row-major order: the buffer's own where the
// layout is one aligned run of them, else a copy.
template <class T>
class EngineElements {
 public:
  // Only the span is kept, so the buffer behind it must outlive this object.
  explicit EngineElements(std::span<const T> borrowed) : borrowed_(borrowed) {}
  explicit EngineElements(HostVec<T> copied) : copied_(std::move(copied)), is_copy_(true) {}

  // Chosen at each call instead of being stored, so that a copied or moved object refers to its
  // own copied_ and not to that of the source.
  std::span<const T> span() const { return is_copy_ ? std::span<const T>(copied_) : borrowed_; }
  operator std::span<const T>() const { return span(); }  // NOLINT: the elements themselves
  std::size_t size() const { return span().size(); }
  T operator[](std::size_t i) const { return span()[i]; }

 private:
  // Meaningful only while is_copy_ is false; otherwise the elements are in copied_.
  std::span<const T> borrowed_;
  HostVec<T> copied_;
  bool is_copy_ = false;
};

// Turns the shape into strides and an offset, views the buffer through them and then borrows or
// copies. A borrowed result points into `buffer`, so callers keep the buffer alive for as long as
// they read the elements.
template <class T>
base::Result<EngineElements<T>, base::Report> engine_elements(const IrBuffer& buffer, const BufferShape& shape) {
  const auto [layout, offset] = VL_TRY(shape.to_shape_with_stride());
  const base::NdView<T> view = VL_TRY(buffer.view<T>(layout, offset));
  // The layout's offset counts elements while data() is a byte pointer: an offset of 3 with 4-byte
  // elements starts 12 bytes in.
  const std::byte* first = view.data() + view.layout().offset * static_cast<std::ptrdiff_t>(sizeof(T));
  // Both conditions are needed to borrow: gaps or a permuted order would put wrong elements into a
  // flat span, and reading a T through a misaligned pointer is undefined behaviour.
  if (base::is_row_major_contiguous(view.layout()) && reinterpret_cast<std::uintptr_t>(first) % alignof(T) == 0) {
    return EngineElements<T>(std::span<const T>(reinterpret_cast<const T*>(first), view.size()));
  }
  // The copy gathers the strided elements into a dense vector, which the result then owns.
  return EngineElements<T>(npu_ir_common::to_row_major_vec(view));
}

// ve_for_each_operand_pair, stopping at the first error of `pair`, which is the result.
template <class T, class F>
base::Result<void, base::Report> for_each_operand_pair(std::span<const T> elements, uint64_t group, F&& pair) {
  base::Result<void, base::Report> result;
  ve_for_each_operand_pair(elements, group, [&](std::span<const T> left, std::span<const T> right, uint64_t position) {
    // The callback returns nothing and so cannot end the walk; once an error is held, the
    // remaining pairs are passed over and the error is not overwritten.
    if (result) result = pair(left, right, position);
  });
  return result;
}

// Length in elements of one operand group, left or right. With an access width of 32 and a
// group_size of 2, elements 0 to 63 form the first left group and 64 to 127 its right partner.
base::Result<uint64_t, base::Report> operand_group_length(const VectorEngine& engine) {
  if (engine.group_size == 0) return base::unexpected(base::Report("the vector engine's group_size is 0"));
  // A product that wrapped around would give a short but plausible length and pair the wrong
  // elements, so overflow is reported instead.
  const std::optional<uint64_t> length =
      base::checked_mul(uint64_t{npu_config::global_config().sram_access_width}, engine.group_size);
  if (!length) return base::unexpected(base::Report("the vector engine's operand groups pass 64 bits"));
  return *length;
}

// Shape and element type come from the engine, not from the buffer. The output shape is asked for
// only here, after the values are computed, so its error appears last.
Calculated engine_output(const VectorEngine& engine, IrBuffer buffer) {
  return TensorLike::with_buffer(npu_ir_common::Shape(VL_TRY(engine.output_shape())), engine.element_type,
                                 std::move(buffer));
}

// T fixes the bytes that are written, while the tensor is labelled with engine.element_type; a
// routine has to choose a T that agrees with it.
template <class T>
Calculated engine_output_of(const VectorEngine& engine, std::vector<T> values) {
  return engine_output(engine, IrBuffer::from_vec(std::move(values)));
}

base::Report missing_quantization() {
  return base::Report("quantization parameters are not specified for quantized value calculation");
}

// Null when the engine holds the other alternative. The pointer refers into `engine` and is valid
// only as long as that is.
const vector_engine_quantization::Some* engine_quantization(const VectorEngine& engine) {
  return std::get_if<vector_engine_quantization::Some>(&engine.quantization_parameters);
}

// Returns a pointer into the caller's optional, so nothing is copied. It is separate from the
// count check because some callers count later or with a message of their own.
base::Result<std::vector<IrBuffer>*, base::Report> present_register_buffers(const VectorEngine& engine,
                                                                            RegisterBuffers& buffers) {
  if (!buffers) {
    return base::unexpected(base::Report(
        fmt::format("the vector engine's {} needs the register buffers", base::debug_string(engine.operation))));
  }
  return &*buffers;
}

base::Result<void, base::Report> check_register_count(const VectorEngine& engine,
                                                      const std::vector<IrBuffer>& registers, std::size_t count) {
  if (registers.size() != count) {
    return base::unexpected(base::Report(fmt::format("the vector engine's {} takes {} register buffers, not {}",
                                                     base::debug_string(engine.operation), count, registers.size())));
  }
  return {};
}

// Presence is tested before the count, since the count can be read only from buffers that are
// there.
base::Result<std::vector<IrBuffer>*, base::Report> register_buffers_of(const VectorEngine& engine,
                                                                       RegisterBuffers& buffers, std::size_t count) {
  std::vector<IrBuffer>* registers = VL_TRY(present_register_buffers(engine, buffers));
  VL_TRY(check_register_count(engine, *registers, count));
  return registers;
}

// In each pair `first` is the zero point and `second` the scale.
struct OperandTypes {
  std::pair<int32_t, double> left;
  std::pair<int32_t, double> right;
  std::pair<int32_t, double> output;
};

// The zero points and scales of the left, the right operand and the output.
base::Result<OperandTypes, base::Report> operand_types(const vector_engine_quantization::Some& quantization) {
  const auto [left, right] = VL_TRY(VectorEngine::operand_element_types(quantization.input_element_type));
  // Braced initialisation evaluates from left to right, so an unsuitable left operand is reported
  // before the right one, and both before the output.
  return OperandTypes{VL_TRY(left.checked_zero_point_and_scale()), VL_TRY(right.checked_zero_point_and_scale()),
                      VL_TRY(quantization.output_element_type.checked_zero_point_and_scale())};
}

// Applies `op` to elements at the same place in a left and a right group. With groups of 2, the
// input 1, 2, 3, 4 under addition gives 1+3 and 2+4, so 4, 6. The left length bounds the loop, so
// both spans of a pair must be equally long.
template <class Op>
Calculated float_pairs(const VectorEngine& engine, const IrBuffer& input, Op op) {
  const EngineElements<float> elements = VL_TRY(engine_elements<float>(input, engine.input_shape));
  const uint64_t group = VL_TRY(operand_group_length(engine));
  std::vector<float> values;
  VL_TRY(for_each_operand_pair<float>(
      elements, group,
      [&](std::span<const float> left, std::span<const float> right, uint64_t) -> base::Result<void, base::Report> {
        for (std::size_t i = 0; i < left.size(); ++i) values.push_back(op(left[i], right[i]));
        return {};
      }));
  return engine_output_of(engine, std::move(values));
}

// Each pair of operand groups of `elements` through `loop`(operands, position, out).
template <class Loop>
Calculated integer_pairs(const VectorEngine& engine, std::span<const int32_t> elements, uint64_t group, Loop loop) {
  std::vector<int32_t> values;
  // A pair yields one value for two elements, hence the half; the extra group leaves room for a
  // last left group without a partner. Twelve elements in groups of 4 reserve 6 + 4 = 10. This
  // affects allocation only, not the result.
  values.reserve(elements.size() / 2 + group);
  VL_TRY(for_each_operand_pair<int32_t>(
      elements, group, [&](std::span<const int32_t> left, std::span<const int32_t> right, uint64_t position) {
        // `loop` appends to `values` itself and also gets the position, which matters only to
        // loops with parameters per position.
        return loop(VeOperands{left, right}, position, values);
      }));
  return engine_output_of(engine, std::move(values));
}

// Reads the input and the group length, then hands over to the overload above. `elements` may own
// the copy its span refers to, so it must live until that call returns.
template <class Loop>
Calculated integer_pairs(const VectorEngine& engine, const IrBuffer& input, Loop loop) {
  const EngineElements<int32_t> elements = VL_TRY(engine_elements<int32_t>(input, engine.input_shape));
  const uint64_t group = VL_TRY(operand_group_length(engine));
  return integer_pairs(engine, elements.span(), group, std::move(loop));
}

// Serves both addition and subtraction; engine.operation tells the element loop which one to
// compute. The checks run in a fixed order: register buffers, quantization parameters, scales,
// input, then the table layout.
Calculated quantized_add_or_sub(const VectorEngine& engine, const IrBuffer& input, RegisterBuffers& buffers) {
  const std::vector<IrBuffer>& registers = *VL_TRY(present_register_buffers(engine, buffers));
  // The count is tested here and not through check_register_count because this operation reports
  // it with its own text.
  if (registers.size() != 1) {
    return base::unexpected(base::Report("assertion failed: self.is_binary_op() && register_buffer.len() == 1"));
  }
  const uint64_t width = npu_config::global_config().ve_max_access_width;
  const auto* quantization = engine_quantization(engine);
  if (quantization == nullptr) return base::unexpected(missing_quantization());
  const OperandTypes types = VL_TRY(operand_types(*quantization));
  // Written as a negated >= so that a NaN scale is refused too, since comparisons with NaN are
  // false. Scales of 0.5 and 0.25 pass; 0.25 and 0.5 do not.
  if (!(types.left.second >= types.right.second)) {
    return base::unexpected(base::Report(
        fmt::format("`lhs_scale({})` should be greater than or equal to `rhs_scale({})`.",
                    base::float_display_text(types.left.second), base::float_display_text(types.right.second))));
  }
  // The operands first, then the lane parameter table their positions index.
  const EngineElements<int32_t> elements = VL_TRY(engine_elements<int32_t>(input, engine.input_shape));
  const uint64_t group = VL_TRY(operand_group_length(engine));
  // Needed for its register_shape, which lays out the table; the table does not follow the input
  // shape.
  const auto* register_file = std::get_if<vector_engine_register_file::Some>(&engine.register_file);
  if (register_file == nullptr) {
    return base::unexpected(base::Report("the vector engine's quantized add has no register_file layout"));
  }
  const EngineElements<int32_t> table = VL_TRY(engine_elements<int32_t>(registers[0], register_file->register_shape));
  return integer_pairs(engine, elements.span(), group,
                       [&](const VeOperands& operands, uint64_t position, std::vector<int32_t>& out) {
                         // Built anew for each pair because the position changes. The operand
                         // scales serve only the comparison above; from `types` just the output
                         // zero point goes into the loop, next to the table.
                         const VeAddParams params{position, width, 5, table, types.output.first};
                         return ve_add_elements(engine.operation, operands, params, engine.clip, out);
                       });
}

Calculated quantized_multiply(const VectorEngine& engine, const IrBuffer& input,
                              const vector_engine_quantization::Some& quantization) {
  const OperandTypes types = VL_TRY(operand_types(quantization));
  // A product of two quantized values carries the product of their scales, so dividing by the
  // output scale leaves one factor: 0.5 * 0.25 / 0.125 = 1. The zero points follow in the order
  // left, right, output.
  const VeMultiplyParams params{types.left.second * types.right.second / types.output.second, types.left.first,
                                types.right.first, types.output.first};
  const EngineElements<int32_t> elements = VL_TRY(engine_elements<int32_t>(input, engine.input_shape));
  const uint64_t group = VL_TRY(operand_group_length(engine));
  std::vector<int32_t> values;
  // This loop takes the whole run and the group length and does its own pairing, so integer_pairs
  // is not used.
  VL_TRY(ve_multiply_pairs(elements, group, params, engine.clip, values));
  return engine_output_of(engine, std::move(values));
}

Calculated quantized_divide(const VectorEngine& engine, const IrBuffer& input,
                            const vector_engine_quantization::Some& quantization) {
  const OperandTypes types = VL_TRY(operand_types(quantization));
  // Made once, since the parameters are the same for all pairs. The three zero points come first
  // and then the three scales, each in the order left, right, output; swapping two of one kind
  // would still compile.
  const npu_alu::DivParams params =
      npu_alu::DivParams::make(types.left.first, types.right.first, types.output.first, types.left.second,
                               types.right.second, types.output.second);
  return integer_pairs(engine, input, [&](const VeOperands& operands, uint64_t, std::vector<int32_t>& out) {
    return ve_divide_elements(operands, params, engine.clip, out);
  });
}

// Every 4-byte value of the input window, rescaled from the input to the output scale.
Calculated requantize_window(const VectorEngine& engine, const IrBuffer& input) {
  const auto* quantization = engine_quantization(engine);
  if (quantization == nullptr) return base::unexpected(missing_quantization());
  // Offset and length are in bytes. A window of 10 bytes would leave 2 over after two values, and
  // one at offset 6 would begin inside a value. The test has to precede the typed slice below.
  if (input.offset() % 4 != 0 || input.len() % 4 != 0) {
    return base::unexpected(base::Report(fmt::format(
        "a requantized window of {} bytes at offset {} holds no whole 32-bit values", input.len(), input.offset())));
  }
  // The input type is used whole here and not split into a left and a right operand, as this
  // operation has one operand.
  const auto [input_zero_point, input_scale] = VL_TRY(quantization->input_element_type.checked_zero_point_and_scale());
  const auto [output_zero_point, output_scale] =
      VL_TRY(quantization->output_element_type.checked_zero_point_and_scale());
  const npu_alu::RequantizeParams params =
      npu_alu::RequantizeParams::from_scales(input_zero_point, output_zero_point, input_scale, output_scale);
  // The window is read flat, in buffer order; engine.input_shape plays no part.
  const std::span<const int32_t> accumulators = input.as_typed_slice<int32_t>();
  // One multiplier and one shift hold for the whole window, but ve_requantize_elements takes a
  // list entry per element, as quantized_bias_add needs. Both are therefore repeated, and the zero
  // biases add nothing.
  const std::vector<int32_t> multipliers(accumulators.size(), params.multiplier);
  const std::vector<int32_t> shifts(accumulators.size(), params.shift);
  const std::vector<int32_t> no_biases(accumulators.size(), 0);
  std::vector<int32_t> values;
  values.reserve(accumulators.size());
  VL_TRY(ve_requantize_elements(accumulators, 0, {no_biases, multipliers, shifts, output_zero_point}, engine.clip,
                                values));
  return engine_output_of(engine, std::move(values));
}

// Adds a bias to each accumulator and rescales the sum with a multiplier and a shift of its own,
// all three read from the register buffers.
Calculated quantized_bias_add(const VectorEngine& engine, const IrBuffer& input, RegisterBuffers& buffers) {
  const std::vector<IrBuffer>& registers = *VL_TRY(present_register_buffers(engine, buffers));
  if (engine.element_type.kind() != npu_ir_common::ElementKind::Int32) {
    return base::unexpected(
        base::Report(fmt::format("the vector engine's quantized BiasAdd works on Int32, not {}", engine.element_type)));
  }
  // The output zero point comes from the engine's element type; the quantization parameters are
  // not consulted in this function.
  const int32_t output_zero_point = VL_TRY(engine.element_type.checked_zero_point_and_scale()).first;
  // The accumulators are read before the count of the parameter buffers is looked at.
  const EngineElements<int32_t> accumulators = VL_TRY(engine_elements<int32_t>(input, engine.input_shape));
  // Exactly four buffers are required, though the values below come from the first three: biases,
  // multipliers and shifts, in that order.
  VL_TRY(check_register_count(engine, registers, 4));
  // All three lists are laid out by the input shape, so that entry i belongs to accumulator i.
  const EngineElements<int32_t> biases = VL_TRY(engine_elements<int32_t>(registers[0], engine.input_shape));
  const EngineElements<int32_t> multipliers = VL_TRY(engine_elements<int32_t>(registers[1], engine.input_shape));
  const EngineElements<int32_t> shifts = VL_TRY(engine_elements<int32_t>(registers[2], engine.input_shape));
  std::vector<int32_t> values;
  values.reserve(accumulators.size());
  VL_TRY(
      ve_requantize_elements(accumulators, 0, {biases, multipliers, shifts, output_zero_point}, engine.clip, values));
  return engine_output_of(engine, std::move(values));
}

// Serves TuAdd as well as BiasAdd without quantization parameters. The addends are laid out by the
// input shape, so the sum pairs elements by index, without operand groups.
Calculated float_register_add(const VectorEngine& engine, const IrBuffer& input, RegisterBuffers& buffers) {
  const std::vector<IrBuffer>& registers = *VL_TRY(register_buffers_of(engine, buffers, 1));
  const EngineElements<float> elements = VL_TRY(engine_elements<float>(input, engine.input_shape));
  const EngineElements<float> addends = VL_TRY(engine_elements<float>(registers[0], engine.input_shape));
  // Sized by the shorter list, which keeps both reads in the loop within bounds.
  std::vector<float> values(std::min(elements.size(), addends.size()));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = elements[i] + addends[i];
  return engine_output_of(engine, std::move(values));
}

// Computes (x + r0) * r1 + r2 for each element, the three registers being laid out like the input.
// For x = 2 and registers 3, 4 and 5 the result is 25.
Calculated cache_test(const VectorEngine& engine, const IrBuffer& input, RegisterBuffers& buffers) {
  const std::vector<IrBuffer>& registers = *VL_TRY(register_buffers_of(engine, buffers, 3));
  const EngineElements<int32_t> x = VL_TRY(engine_elements<int32_t>(input, engine.input_shape));
  const EngineElements<int32_t> r0 = VL_TRY(engine_elements<int32_t>(registers[0], engine.input_shape));
  const EngineElements<int32_t> r1 = VL_TRY(engine_elements<int32_t>(registers[1], engine.input_shape));
  const EngineElements<int32_t> r2 = VL_TRY(engine_elements<int32_t>(registers[2], engine.input_shape));
  std::vector<int32_t> values(std::min({x.size(), r0.size(), r1.size(), r2.size()}));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Signed overflow is undefined in plain C++ arithmetic, so each step wraps explicitly:
    // 2147483647 + 1 becomes -2147483648.
    values[i] = base::wrapping_add(base::wrapping_mul(base::wrapping_add(x[i], r0[i]), r1[i]), r2[i]);
  }
  return engine_output_of(engine, std::move(values));
}

}  // namespace

// Takes the register buffers by value and passes them on by reference. The helpers' pointers and
// borrowed spans refer to this parameter, which outlives them, while the computed results hold
// vectors of their own.
Calculated calculate_vector_engine(const VectorEngine& engine, const IrBuffer& input,
                                   RegisterBuffers register_buffers) {
  using enum VectorEngineOperation;
  const auto* quantization = engine_quantization(engine);
  switch (engine.operation) {
    // The only case without new values: it relabels the input with the engine's element type and
    // keeps the input shape instead of asking for the output shape.
    case Identity: return TensorLike::with_buffer(npu_ir_common::Shape(engine.input_shape), engine.element_type, input);
    case ContractionByAdd:
      if (quantization == nullptr) return float_pairs(engine, input, [](float a, float b) { return a + b; });
      return quantized_add_or_sub(engine, input, register_buffers);
    // Subtraction has no float routine. Without quantization parameters it fails inside the call,
    // after the register buffers have been checked.
    case ContractionBySub: return quantized_add_or_sub(engine, input, register_buffers);
    case ContractionByMul:
      if (quantization == nullptr) return float_pairs(engine, input, [](float a, float b) { return a * b; });
      return quantized_multiply(engine, input, *quantization);
    case ContractionByDiv:
      // Division has no float routine either, so the parameters are demanded before the input is
      // read.
      if (quantization == nullptr) return base::unexpected(missing_quantization());
      return quantized_divide(engine, input, *quantization);
    case TuRequantize: return requantize_window(engine, input);
    case BiasAdd:
      if (quantization == nullptr) return float_register_add(engine, input, register_buffers);
      return quantized_bias_add(engine, input, register_buffers);
    // A float addition whether or not quantization parameters are present, unlike BiasAdd.
    case TuAdd: return float_register_add(engine, input, register_buffers);
    case CacheTest: return cache_test(engine, input, register_buffers);
  }
  // The switch has no default case, so an operation value that matches no case arrives here and
  // becomes an error.
  return base::unexpected(base::Report("unknown vector-engine operation"));
}

}  // namespace npu_ir
