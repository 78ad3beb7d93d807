#include "npu-executor-common/elementwise/binary_drivers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "npu-alu/fixed_point.h"
#include "npu-executor-common/elementwise/binary_kernels.h"
#include "npu-executor-common/elementwise/element_view.h"
#include "npu-executor-common/elementwise/internal/binary_routes.h"
#include "npu-executor-common/internal/in_place_output.h"
#include "npu-executor-common/internal/kernel_errors.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/shape/layout_arith.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementType;
using npu_ir_common::HostScalar;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using K = npu_ir_common::ElementKind;
using Buffer = base::Result<IrBuffer, base::Report>;

struct DriverCall {
  BinaryOp op;
  binary_routes::BinaryEntry kernel;
  // The quantized product reads the three kinds' zero points and scales at the elements it
  // computes: they are checked after the views, and not at all for an output without elements.
  bool parameters_per_element = false;
};

// A quantized kind's zero point and scale come from its one parameter, which must give both.
base::Result<void, base::Report> check_single_parameter(const TensorLike& tensor) {
  const npu_ir_common::QuantizationInfo* info = tensor.element_type.quantization_info();
  if (info == nullptr) return {};
  if (info->quantization_parameters.size() == 1) {
    VL_TRY(tensor.element_type.checked_zero_point_and_scale());
    return {};
  }
  if (info->axes.empty()) return tensor.check_per_tensor_quantization();
  return base::unexpected(
      base::Report(fmt::format("quantization({}) should have a single parameter", tensor.element_type)));
}

// The parameters of the three tensors, in the order the quantized kernels read them.
base::Result<void, base::Report> check_parameters(const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out) {
  for (const TensorLike* tensor : {&lhs, &rhs, &out}) VL_TRY(check_single_parameter(*tensor));
  return {};
}

// The operand's own layout when it has the output's shape, else its broadcast one, kept in
// `stretch`. The shapes come from the model, so an operand that does not fit is an error.
base::Result<const base::NdLayout*, base::Report> stretched(const char* name, const base::NdLayout& layout,
                                                            std::span<const size_t> shape, size_t element_size,
                                                            base::NdLayout& stretch) {
  if (std::ranges::equal(layout.shape, shape)) return &layout;
  base::NdResult<base::NdLayout> result = base::broadcast_layout(layout, shape, element_size);
  if (result) {
    stretch = *std::move(result);
    return &stretch;
  }
  return base::unexpected(base::Report(
      fmt::format("{}", BinaryKernelError(binary_error::NotBroadcastable{
                            name, {layout.shape.begin(), layout.shape.end()}, {shape.begin(), shape.end()}}))));
}

// How a driver views its tensors: through the host scalars of their element types, or as
// words of their storage width whatever the type (the bit operations).
enum class Viewed : uint8_t { AsElements, AsWords };

template <class T, Viewed V>
base::Result<base::NdView<T>, base::Report> operand_view(const TensorLike& tensor) {
  if constexpr (V == Viewed::AsElements) {
    return tensor.view<T>();
  } else {
    return tensor.view_unchecked<T>();
  }
}

// The output's fresh buffer viewed through the output record's layout, with the checks of
// TensorLike::view_mut; the record itself is not copied.
template <class T, Viewed V>
base::Result<base::NdViewMut<T>, base::Report> output_view(const TensorLike& out, IrBuffer& data) {
  if constexpr (V == Viewed::AsElements) VL_TRY(npu_ir_common::check_view_element_type<T>(out.element_type));
  return data.view_mut<T>(out.shape);
}

// The element count of a shape whose elements lie row-major and dense from element 0: a
// strided shape of such axes (axes of length 1 at any stride that is not negative) or an
// unlabeled one, which lies so by definition; nothing for any other shape, for one without
// elements and for a count beyond 64 bits.
std::optional<uint64_t> dense_count(const npu_ir_common::Shape& shape) {
  if (const auto* unlabeled = shape.get_if<npu_ir_common::UnlabeledShape>()) {
    uint64_t count = 1;
    for (const uint64_t size : unlabeled->sizes) {
      if (size == 0 || __builtin_mul_overflow(count, size, &count)) return std::nullopt;
    }
    return count;
  }
  const npu_ir_common::StridedShape* strided = shape.get_if<npu_ir_common::StridedShape>();
  if (strided == nullptr || strided->offset != 0) return std::nullopt;
  uint64_t count = 1;
  for (auto axis = strided->axes.rbegin(); axis != strided->axes.rend(); ++axis) {
    if (axis->stride < 0 || axis->size == 0) return std::nullopt;
    if (axis->size == 1) continue;
    if (static_cast<uint64_t>(axis->stride) != count || __builtin_mul_overflow(count, axis->size, &count)) {
      return std::nullopt;
    }
  }
  return count;
}

// The axis sizes of a shape dense_count accepts, read without a copy.
struct DenseSizes {
  const npu_ir_common::Shape& shape;
  size_t count() const {
    if (const auto* unlabeled = shape.get_if<npu_ir_common::UnlabeledShape>()) return unlabeled->sizes.size();
    return shape.get_if<npu_ir_common::StridedShape>()->axes.size();
  }
  uint64_t operator[](size_t axis) const {
    if (const auto* unlabeled = shape.get_if<npu_ir_common::UnlabeledShape>()) return unlabeled->sizes[axis];
    return shape.get_if<npu_ir_common::StridedShape>()->axes[axis].size;
  }
};

// Whether two shapes that dense_count accepts have the same axis sizes.
bool same_sizes(const npu_ir_common::Shape& a, const npu_ir_common::Shape& b) {
  const DenseSizes x{a};
  const DenseSizes y{b};
  if (x.count() != y.count()) return false;
  for (size_t axis = 0; axis < x.count(); ++axis) {
    if (x[axis] != y[axis]) return false;
  }
  return true;
}

// Whether the general driver's view of `tensor` as T accepts its element type.
template <class T, Viewed V>
bool viewable(const TensorLike& tensor) {
  if constexpr (V == Viewed::AsElements) {
    return npu_ir_common::check_view_element_type<T>(tensor.element_type).has_value();
  } else {
    return true;
  }
}

// The element count when the three tensors have shapes of the same sizes, each dense
// and row-major from element 0, the output's size is exactly its elements and every type check
// of the general driver passes: whatever their buffers hold, which the caller checks.
template <class L, class R, class O, Viewed V>
std::optional<uint64_t> dense_layout(const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out) {
  const std::optional<uint64_t> count = dense_count(out.shape);
  if (!count || dense_count(lhs.shape) != count || dense_count(rhs.shape) != count) return std::nullopt;
  if (!same_sizes(lhs.shape, out.shape) || !same_sizes(rhs.shape, out.shape)) return std::nullopt;
  if (!viewable<L, V>(lhs) || !viewable<R, V>(rhs) || !viewable<O, V>(out)) return std::nullopt;
  // A dense shape reaches exactly its elements: its volume is the count, which the operands'
  // buffers bound.
  const base::Result<uint64_t, base::Report> size =
      npu_ir_common::element_bytes(out.element_type, *count, npu_ir_common::ByteCount::Storage);
  if (!size || *size % sizeof(O) != 0 || *size / sizeof(O) != *count || !out.check_per_tensor_quantization()) {
    return std::nullopt;
  }
  return count;
}

// The dense run of `count` elements of the three host scalars; none when an operand's bytes
// would pass 64 bits (no buffer holds them).
template <class L, class R, class O>
std::optional<DenseBinary> dense_run(BinaryOp op, binary_routes::BinaryEntry kernel, uint64_t count) {
  if (count > std::numeric_limits<uint64_t>::max() / sizeof(L) ||
      count > std::numeric_limits<uint64_t>::max() / sizeof(R)) {
    return std::nullopt;
  }
  return DenseBinary{op,
                     kernel,
                     count,
                     count * sizeof(L),
                     count * sizeof(R),
                     count * sizeof(O),
                     sizeof(L) == sizeof(O),
                     sizeof(R) == sizeof(O)};
}

// The walk over the three tensors when it is one run, which the kernel takes without the
// views' layouts, whatever their buffers (dense_layout); for a plan too. Nothing otherwise,
// and the general driver decides.
template <class L, class R, class O, Viewed V = Viewed::AsElements>
std::optional<DenseBinary> dense_plan(const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out,
                                      const DriverCall& call) {
  const std::optional<uint64_t> count = dense_layout<L, R, O, V>(lhs, rhs, out);
  if (!count) return std::nullopt;
  return dense_run<L, R, O>(call.op, call.kernel, *count);
}

// Whether the operands' buffers hold the run's elements.
bool fits(const DenseBinary& run, const TensorLike& lhs, const TensorLike& rhs) {
  return lhs.buffer.len() >= run.lhs_bytes && rhs.buffer.len() >= run.rhs_bytes;
}

base::NdLayout one_run(uint64_t count) { return {{static_cast<size_t>(count)}, {1}, 0}; }

// The dense output: the operand offered for it in place (one of the operands of the output's
// width, read at the output's positions), else a fresh block, written by the kernel in one
// run. Written through its window: an operand offered in place shares its block with the
// operand's record until the plan lets that go.
IrBuffer run_dense(const DenseBinary& run, const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out) {
  const base::NdLayout layout = one_run(run.count);
  static const IrBuffer kNone;
  std::optional<IrBuffer> operand =
      take_in_place_output(run.out_bytes, run.lhs_offered ? lhs.buffer : kNone, run.rhs_offered ? rhs.buffer : kNone);
  IrBuffer data = operand ? *std::move(operand)
                          : IrBuffer::on_memory(npu_ir_common::allocate_block(
                                run.out_bytes, npu_ir_common::BlockContents::Uninitialised));
  const auto bytes_of = [](const IrBuffer& buffer) {
    return reinterpret_cast<std::byte*>(const_cast<uint8_t*>(buffer.as_slice().data()));
  };
  run.kernel({run.op,
              {bytes_of(data), &layout},
              {bytes_of(lhs.buffer), &layout},
              {bytes_of(rhs.buffer), &layout},
              &out.element_type,
              &lhs.element_type,
              &rhs.element_type});
  return data;
}

// The one driver: the operands viewed as L and R, a fresh buffer of the output's size viewed
// as O through the output's layout (bound to the output under the per-tensor rule), the
// kernel run over the operands broadcast to the output's shape. Dense operands of the
// output's shape go straight to the kernel as one run, into an operand offered in place when
// there is one (in_place_output.h).
template <class L, class R, class O, Viewed V = Viewed::AsElements>
Buffer binary_elementwise(const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out, const DriverCall& call) {
  if (const std::optional<DenseBinary> run = dense_plan<L, R, O, V>(lhs, rhs, out, call); run && fits(*run, lhs, rhs)) {
    if (call.parameters_per_element) VL_TRY(check_parameters(lhs, rhs, out));
    return run_dense(*run, lhs, rhs, out);
  }
  const base::NdView<L> left = VL_TRY((operand_view<L, V>(lhs)));
  const base::NdView<R> right = VL_TRY((operand_view<R, V>(rhs)));
  const uint64_t size = VL_TRY(out.size_in_bytes());
  IrBuffer data = IrBuffer::on_memory(npu_ir_common::allocate_block(size, npu_ir_common::BlockContents::Uninitialised));
  VL_TRY(out.check_per_tensor_quantization());
  const base::NdViewMut<O> result = VL_TRY((output_view<O, V>(out, data)));
  base::NdLayout left_stretch;
  base::NdLayout right_stretch;
  const base::NdLayout* left_layout = VL_TRY(stretched("lhs", left.layout(), result.shape(), sizeof(L), left_stretch));
  const base::NdLayout* right_layout =
      VL_TRY(stretched("rhs", right.layout(), result.shape(), sizeof(R), right_stretch));
  if (call.parameters_per_element && !result.is_empty()) VL_TRY(check_parameters(lhs, rhs, out));
  // The kernel writes every byte of a dense output; any other leaves gaps, which read as zeros.
  const base::NdLayout& written = result.layout();
  if (written.offset != 0 || written.element_count() * sizeof(O) != size || !base::is_row_major_contiguous(written)) {
    const std::span<uint8_t> bytes = data.as_mut_slice();
    if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
  }
  // An output without elements has nothing for a kernel to compute or read.
  if (result.is_empty()) return data;
  call.kernel({call.op,
               zip::operand_of(result),
               {const_cast<std::byte*>(left.base_bytes()), left_layout},
               {const_cast<std::byte*>(right.base_bytes()), right_layout},
               &out.element_type,
               &lhs.element_type,
               &rhs.element_type});
  return data;
}

using Driver = Buffer (*)(const TensorLike&, const TensorLike&, const TensorLike&, const DriverCall&);
// The driver's dense run for records whatever their buffers (dense_plan).
using DensePlan = std::optional<DenseBinary> (*)(const TensorLike&, const TensorLike&, const TensorLike&,
                                                 const DriverCall&);

// How the operator's calculation prepares a driver's operands and takes its result.
enum class Front : uint8_t {
  Plain,
  Comparison,      // matched by the left kind alone
  DecodedInt4,     // RawInt4 operands decoded, one value a byte
  QuantizedInt32,  // the right operand at the left one's parameters, the result requantized
  QuantizedDiv,    // an operand that does not broadcast is an error
  Bitwise,         // matched by the storage width of all three kinds
};

struct DriverRow {
  BinaryOp op;
  K lhs;
  K rhs;
  K out;
  Front front;
  Driver driver;
  DensePlan dense;
  K kernel_out;  // the output kind the driver computes
};

template <K L, K R, K O, Front F = Front::Plain, K DriverOut = O>
constexpr DriverRow row(BinaryOp op) {
  using Lhs = HostScalar<L>;
  using Rhs = HostScalar<R>;
  using Out = HostScalar<DriverOut>;
  return {op, L, R, O, F, &binary_elementwise<Lhs, Rhs, Out>, &dense_plan<Lhs, Rhs, Out>, DriverOut};
}

template <K T, Front F = Front::Plain>
constexpr DriverRow uniform(BinaryOp op) {
  return row<T, T, T, F>(op);
}

template <K T>
constexpr DriverRow comparison(BinaryOp op) {
  return row<T, T, K::Bool, Front::Comparison>(op);
}

// The bit operations of one width class, named by one kind of it.
template <K T>
constexpr DriverRow bitwise(BinaryOp op) {
  using Word = HostScalar<T>;
  return {op,
          T,
          T,
          T,
          Front::Bitwise,
          &binary_elementwise<Word, Word, Word, Viewed::AsWords>,
          &dense_plan<Word, Word, Word, Viewed::AsWords>,
          T};
}

template <K T>
constexpr DriverRow quantized_int32(BinaryOp op) {
  return row<K::Int32, K::Int32, T, Front::QuantizedInt32, K::Int32>(op);
}

// Every triple of element kinds an operator computes; the kernels' route table gives each its
// kernel.
constexpr auto kDriverRows = [] {
  using enum BinaryOp;
  return std::array{
      uniform<K::Float32>(Add),
      row<K::Float32, K::Float32, K::Bfloat16>(Add),
      uniform<K::Bfloat16>(Add),
      uniform<K::RawInt8>(Add),
      uniform<K::RawUint8>(Add),
      uniform<K::RawInt16>(Add),
      uniform<K::RawInt32>(Add),
      uniform<K::Uint8>(Add),
      uniform<K::Int8>(Add),
      quantized_int32<K::Int32>(Add),
      quantized_int32<K::Int8>(Add),

      uniform<K::Float32>(Sub),
      uniform<K::Bfloat16>(Sub),
      row<K::RawInt4, K::RawInt4, K::RawInt5, Front::DecodedInt4>(Sub),
      row<K::RawInt8, K::RawInt8, K::RawInt9>(Sub),
      uniform<K::RawInt8>(Sub),
      uniform<K::RawUint8>(Sub),
      uniform<K::RawInt16>(Sub),
      uniform<K::RawInt32>(Sub),
      uniform<K::Uint8>(Sub),
      row<K::Int8, K::Int8, K::Int32>(Sub),
      uniform<K::Int8>(Sub),
      quantized_int32<K::Int32>(Sub),
      quantized_int32<K::Int8>(Sub),

      uniform<K::Float32>(Mul),
      uniform<K::Bfloat16>(Mul),
      row<K::Bfloat16, K::Bfloat16, K::Float32>(Mul),
      row<K::Float8e4m3, K::Float8e4m3, K::Float32>(Mul),
      row<K::Float8e5m2, K::Float8e5m2, K::Float32>(Mul),
      row<K::RawInt4, K::RawInt4, K::RawInt32, Front::DecodedInt4>(Mul),
      row<K::RawInt5, K::RawInt5, K::RawInt32>(Mul),
      row<K::RawInt9, K::RawInt9, K::RawInt32>(Mul),
      uniform<K::RawInt16>(Mul),
      uniform<K::RawInt8>(Mul),
      row<K::RawInt8, K::RawInt8, K::RawInt32>(Mul),
      uniform<K::RawUint8>(Mul),
      uniform<K::RawInt32>(Mul),
      uniform<K::Uint8>(Mul),
      uniform<K::Int8>(Mul),
      row<K::Int8, K::Int8, K::Int32>(Mul),

      uniform<K::Float32>(Div),
      uniform<K::Bfloat16>(Div),
      uniform<K::Uint8, Front::QuantizedDiv>(Div),
      uniform<K::Int8, Front::QuantizedDiv>(Div),

      uniform<K::Float32>(Max),
      uniform<K::Bfloat16>(Max),
      uniform<K::Float64>(Max),
      uniform<K::RawInt8>(Max),
      uniform<K::Int8>(Max),
      uniform<K::RawInt32>(Max),
      uniform<K::Int32>(Max),
      uniform<K::Float32>(Min),
      uniform<K::Bfloat16>(Min),
      uniform<K::Float64>(Min),
      uniform<K::RawInt8>(Min),
      uniform<K::Int8>(Min),
      uniform<K::RawInt32>(Min),
      uniform<K::Int32>(Min),

      comparison<K::Float32>(LessThanOrEqual),
      comparison<K::Bfloat16>(LessThanOrEqual),
      comparison<K::Float16>(LessThanOrEqual),
      comparison<K::Float64>(LessThanOrEqual),
      comparison<K::RawInt8>(LessThanOrEqual),
      comparison<K::RawUint8>(LessThanOrEqual),
      comparison<K::RawInt32>(LessThanOrEqual),
      comparison<K::Float32>(Equal),
      comparison<K::Bfloat16>(Equal),
      comparison<K::Float16>(Equal),
      comparison<K::Float64>(Equal),
      comparison<K::Bool>(Equal),
      comparison<K::RawInt8>(Equal),
      comparison<K::RawUint8>(Equal),
      comparison<K::RawInt32>(Equal),

      bitwise<K::Bool>(BitAnd),
      bitwise<K::RawUint8>(BitAnd),
      bitwise<K::RawInt16>(BitAnd),
      bitwise<K::RawInt32>(BitAnd),
      bitwise<K::RawInt64>(BitAnd),
      bitwise<K::Bool>(BitOr),
      bitwise<K::RawUint8>(BitOr),
      bitwise<K::RawInt16>(BitOr),
      bitwise<K::RawInt32>(BitOr),
      bitwise<K::RawInt64>(BitOr),
  };
}();

std::optional<npu_ir_common::BitWidth> width_of(K kind) { return npu_ir_common::kind_info(kind).bit_width; }

// The kernel of each row, found once; a row without one is a broken table.
const std::array<binary_routes::BinaryEntry, kDriverRows.size()>& row_kernels() {
  static const auto kernels = [] {
    std::array<binary_routes::BinaryEntry, kDriverRows.size()> entries{};
    for (size_t i = 0; i < kDriverRows.size(); ++i) {
      const DriverRow& r = kDriverRows[i];
      const binary_routes::BinaryRoute* route = binary_routes::find_route(r.op, r.lhs, r.rhs, r.kernel_out);
      if (route == nullptr) {
        base::panic(fmt::format("no kernel for the driver of {}", base::reflect::enumerator_name(r.op)));
      }
      entries[i] = route->entry;
    }
    return entries;
  }();
  return kernels;
}

const DriverRow* find_row(BinaryOp op, K lhs, K rhs, K out) {
  for (const DriverRow& r : kDriverRows) {
    if (r.op != op) continue;
    if (r.front == Front::Bitwise) {
      const auto width = width_of(r.lhs);
      if (width_of(lhs) == width && width_of(rhs) == width && width_of(out) == width) return &r;
      continue;
    }
    if (r.lhs != lhs) continue;
    if (r.front == Front::Comparison || (r.rhs == rhs && r.out == out)) return &r;
  }
  return nullptr;
}

base::Report refusal(BinaryOp op, const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out) {
  using enum BinaryOp;
  switch (op) {
    case LessThanOrEqual:
    case Equal: return base::Report("not yet implemented");
    case BitAnd:
    case BitOr: {
      // RawInt5 and RawInt9 have no width class at all.
      const auto width = width_of(lhs.element_type.kind());
      if (!width) return unreachable_code().error();
      const auto name = base::reflect::enumerator_name(*width);
      return base::Report(
          fmt::format("not implemented: {} - ({}, {}) -> {}", base::reflect::enumerator_name(op), name, name, name));
    }
    case Max:
    case Min:
      return base::Report(fmt::format("not implemented: {} - ({:?}, {:?}) -> {:?}", base::reflect::enumerator_name(op),
                                      base::dbg(lhs.element_type), base::dbg(rhs.element_type),
                                      base::dbg(out.element_type)));
    default: return base::Report(fmt::format("not implemented: {}", base::reflect::enumerator_name(op)));
  }
}

// The i32 values of `source` (read at `from`'s zero point and scale) rescaled to the element
// type of `target`, a record without data, saturated to O's range. Both zero points are taken
// off and put back in wrapping 32-bit arithmetic, before the clamp.
template <class O>
Buffer requantized(const TensorLike& source, std::pair<int32_t, double> from, TensorLike target) {
  const auto [to_zero_point, to_scale] = target.element_type.zero_point_and_scale();
  const npu_alu::QuantizedMultiplier factor = npu_alu::quantize_multiplier(from.second / to_scale);
  const base::NdView<int32_t> values = VL_TRY(source.view<int32_t>());
  const uint64_t size = VL_TRY(target.size_in_bytes());
  VL_TRY(target.set_buffer(IrBuffer::allocate(size)));
  const base::NdViewMut<O> result = VL_TRY(target.view_mut<O>());
  const int32_t from_zero_point = from.first;
  zip::zip_unary<O, int32_t>(zip::operand_of(result), zip::operand_of(values), [=](int32_t value) {
    const int32_t rescaled =
        base::wrapping_add(npu_alu::multiply_by_quantized_multiplier(base::wrapping_sub(value, from_zero_point),
                                                                     factor.multiplier, factor.shift),
                           to_zero_point);
    return static_cast<O>(std::clamp<int32_t>(rescaled, std::numeric_limits<O>::min(), std::numeric_limits<O>::max()));
  });
  return std::move(target).into_buffer();
}

// Int32 operands saturate in the left operand's quantization; the right operand is brought to
// it first (unless it shares it), and the result is requantized into the output's kind.
Buffer quantized_int32(const DriverRow& row, const DriverCall& call, const TensorLike& lhs, const TensorLike& rhs,
                       const TensorLike& out) {
  const std::pair<int32_t, double> lhs_parameter = lhs.element_type.zero_point_and_scale();
  TensorLike sum = out.clone_without_buffer();
  sum.set_element_type(lhs.element_type);
  IrBuffer sum_data;
  if (rhs.element_type.zero_point_and_scale() == lhs_parameter) {
    sum_data = VL_TRY(row.driver(lhs, rhs, sum, call));
  } else {
    TensorLike rescaled = rhs.clone_without_buffer();
    rescaled.set_element_type(lhs.element_type);
    IrBuffer rescaled_data = VL_TRY(requantized<int32_t>(rhs, rhs.element_type.zero_point_and_scale(), rescaled));
    VL_TRY(rescaled.set_buffer(std::move(rescaled_data)));
    sum_data = VL_TRY(row.driver(lhs, rescaled, sum, call));
  }
  // The rescale by one would saturate its doubling above 2^30: equal parameters keep the sums.
  if (out.element_type.kind() == K::Int32 && out.element_type.zero_point_and_scale() == lhs_parameter) {
    return sum_data;
  }
  VL_TRY(sum.set_buffer(std::move(sum_data)));
  if (out.element_type.kind() == K::Int8) return requantized<int8_t>(sum, lhs_parameter, out.clone_without_buffer());
  return requantized<int32_t>(sum, lhs_parameter, out.clone_without_buffer());
}

// The quantized arithmetic reads each kind's zero point and scale; Max, Min and the
// comparisons read stored integers alone.
bool reads_parameters(BinaryOp op) {
  return op == BinaryOp::Add || op == BinaryOp::Sub || op == BinaryOp::Mul || op == BinaryOp::Div;
}

Buffer run_row(size_t index, BinaryOp op, const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out) {
  const DriverRow& row = kDriverRows[index];
  const bool product = op == BinaryOp::Mul;
  const DriverCall call{op, row_kernels()[index], product};
  if (reads_parameters(op) && !product) {
    // The Int32 sums view their operands, left then right, before any parameter is read (the
    // right operand's rescale views it ahead of the left one).
    if (row.front == Front::QuantizedInt32) {
      VL_TRY(lhs.view<int32_t>());
      VL_TRY(rhs.view<int32_t>());
    }
    VL_TRY(check_parameters(lhs, rhs, out));
  }
  switch (row.front) {
    case Front::Plain:
    case Front::Comparison:
    case Front::Bitwise: return row.driver(lhs, rhs, out, call);
    case Front::DecodedInt4:
      return row.driver(TensorLike(lhs).into_int4_decoded(), TensorLike(rhs).into_int4_decoded(), out, call);
    case Front::QuantizedInt32: return quantized_int32(row, call, lhs, rhs, out);
    case Front::QuantizedDiv: return row.driver(lhs, rhs, out, call);
  }
  base::panic_unreachable();
}

}  // namespace

Buffer calculate_binary(BinaryOp op, const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out) {
  const DriverRow* row = find_row(op, lhs.element_type.kind(), rhs.element_type.kind(), out.element_type.kind());
  if (row == nullptr) return base::unexpected(refusal(op, lhs, rhs, out));
  return run_row(static_cast<size_t>(row - kDriverRows.data()), op, lhs, rhs, out);
}

std::optional<PlannedBinary> plan_dense_binary(BinaryOp op, const TensorLike& lhs, const TensorLike& rhs,
                                               const TensorLike& out) {
  const DriverRow* row = find_row(op, lhs.element_type.kind(), rhs.element_type.kind(), out.element_type.kind());
  if (row == nullptr) return std::nullopt;
  // The fronts that hand the records to the driver as they are (run_row).
  if (row->front != Front::Plain && row->front != Front::Comparison && row->front != Front::Bitwise &&
      row->front != Front::QuantizedDiv) {
    return std::nullopt;
  }
  if (reads_parameters(op) && !check_parameters(lhs, rhs, out)) return std::nullopt;
  const auto index = static_cast<size_t>(row - kDriverRows.data());
  return row->dense(lhs, rhs, out, DriverCall{op, row_kernels()[index]});
}

std::optional<IrBuffer> calculate_dense_binary(const PlannedBinary& plan, const TensorLike& lhs, const TensorLike& rhs,
                                               const TensorLike& out) {
  if (!fits(plan, lhs, rhs)) return std::nullopt;
  return run_dense(plan, lhs, rhs, out);
}

Buffer calculate_neg(const TensorLike& x, const TensorLike& out) {
  TensorLike zero = x.clone_without_buffer();
  if (x.element_type.is_quantized()) {
    VL_TRY(check_single_parameter(x));
    const uint64_t slots = VL_TRY(zero.size_in_bytes()) / host_scalar_size(x.element_type.kind());
    const std::vector<int32_t> zero_points(slots, x.element_type.zero_point_and_scale().first);
    VL_TRY(zero.set_buffer(IrBuffer::from_i32_values(zero_points, x.element_type)));
  } else {
    VL_TRY(zero.allocate_buffer());
  }
  return calculate_binary(BinaryOp::Sub, zero, x, out);
}

}  // namespace npu_executor_common
