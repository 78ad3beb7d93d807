// The integer multiply-accumulate of the dot-product engine. Both operands are read as their
// stored 8- or 16-bit values (in place where they lie row-major, else copied), gathered so that
// every output position's contracted values lie contiguously in the same order for both, and
// each output position is reduced on its own: the positions are spread over oneTBB workers,
// each writing only its own accumulator, so the bytes do not depend on the thread count.
// A sum of (x - zp_in) x (w - zp_f) modulo 2^32 is the sum of the products less zp_f times the
// sum of x and zp_in times the sum of w, plus length x zp_in x zp_f: the zero points are taken
// off once per run instead of once per value, with the same words.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "base/nd_array.h"
#include "base/nd_shape.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "npu-executor-common/tu_stages/dot_product_engine_kernels.h"
#include "npu-ir-common/buffer/host_vec.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_executor_common {
namespace dot_product_int_detail {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::TensorLike;

// An operand's stored values, row-major over dims, and its zero point, not yet taken off.
template <class S>
struct IntOperand {
  std::vector<size_t> dims;
  const S* borrowed = nullptr;      // the tensor's own bytes, when they lie row-major
  npu_ir_common::HostVec<S> owned;  // else a copy
  int32_t zero_point = 0;

  const S* values() const { return borrowed != nullptr ? borrowed : owned.data(); }
  size_t count() const {
    size_t n = 1;
    for (const size_t d : dims) n *= d;
    return n;
  }
};

using NarrowOperand = IntOperand<int8_t>;
using WideOperand = IntOperand<int16_t>;

// The view's values, stored in S's size: one-byte values in place when they lie row-major,
// else copied row-major.
template <class S, class T>
IntOperand<S> stored_values(const base::NdView<T>& view) {
  static_assert(sizeof(S) == sizeof(T));
  IntOperand<S> operand{{view.shape().begin(), view.shape().end()}, nullptr, {}, 0};
  if (sizeof(S) == 1 && base::is_row_major_contiguous(view.layout())) {
    operand.borrowed = reinterpret_cast<const S*>(view.data()) + view.layout().offset;
    return operand;
  }
  std::vector<T> elements(view.size());
  view.copy_to(elements);
  operand.owned = npu_ir_common::HostVec<S>(elements.size(), boost::container::default_init);
  if (!elements.empty()) std::memcpy(operand.owned.data(), elements.data(), elements.size() * sizeof(S));
  return operand;
}

void require(bool representable, const char* host) {
  if (!representable) {
    base::panic_assertion_failed(fmt::format("tensor.element_type.is_representable::<{}>()", host));
  }
}

using ReadOperand = std::variant<NarrowOperand, WideOperand>;

// The values of the operand as its width reads them: 8-bit values for the 4-, 5- and 8-bit
// widths, 16-bit ones for the 9-bit width; a DoubleInt4 element gives its low and then its high
// half, its last axis counting twice.
// Its zero point is set once both operands are read.
base::Result<ReadOperand, base::Report> read_operand(const TensorLike& tensor, DotProductWidth width) {
  const ElementKind kind = tensor.element_type.kind();
  switch (width) {
    case DotProductWidth::I4: {
      if (kind == ElementKind::DoubleInt4) {
        const base::NdView<npu_ir_common::di4> view = VL_TRY(tensor.view<npu_ir_common::di4>());
        NarrowOperand operand{{view.shape().begin(), view.shape().end()}, nullptr, {}, 0};
        operand.owned.reserve(2 * view.size());
        view.for_each([&](npu_ir_common::di4 pair) {
          operand.owned.push_back(pair.lo().value());
          operand.owned.push_back(pair.hi().value());
        });
        if (!operand.dims.empty()) operand.dims.back() *= 2;
        return operand;
      }
      if (kind != ElementKind::RawInt4 && kind != ElementKind::Int4) base::panic_unreachable();
      const base::NdArray<npu_ir_common::i4> values = VL_TRY(tensor.i4_view());
      NarrowOperand operand{{values.shape().begin(), values.shape().end()}, nullptr, {}, 0};
      operand.owned.reserve(values.elements().size());
      for (const npu_ir_common::i4 value : values.elements()) operand.owned.push_back(value.value());
      return operand;
    }
    case DotProductWidth::I5:
      require(kind == ElementKind::RawInt5, "i5");
      return stored_values<int8_t>(VL_TRY(tensor.view<npu_ir_common::i5>()));
    case DotProductWidth::I8:
      require(kind == ElementKind::RawInt8 || kind == ElementKind::Int8, "i8");
      return stored_values<int8_t>(VL_TRY(tensor.view<int8_t>()));
    case DotProductWidth::I9:
      require(kind == ElementKind::RawInt9, "i9");
      return stored_values<int16_t>(VL_TRY(tensor.view<npu_ir_common::i9>()));
  }
  base::panic_unreachable();
}

// The starting value of a maximum: below every value the input type gives after its zero point.
int32_t max_mode_initial(ElementKind input) {
  switch (input) {
    case ElementKind::RawInt4:
    case ElementKind::Int4:
    case ElementKind::DoubleInt4: return -16;
    case ElementKind::RawInt8:
    case ElementKind::Int8: return -256;
    default: return 0;
  }
}

// The operand's values in the row-major order of the axes taken in `order`, its own from then on.
template <class S>
void gather(IntOperand<S>& operand, std::span<const size_t> dims, std::span<const ptrdiff_t> strides,
            std::span<const size_t> order) {
  const size_t count = operand.borrowed != nullptr ? operand.count() : operand.owned.size();
  const std::vector<std::byte> bytes =
      gather_in_order(std::as_bytes(std::span<const S>(operand.values(), count)), sizeof(S), dims, strides, order);
  npu_ir_common::HostVec<S> out(bytes.size() / sizeof(S), boost::container::default_init);
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  operand.owned = std::move(out);
  operand.borrowed = nullptr;
}

// x - zp_in wrapping.
template <class A>
int32_t less_zero_point(A x, int32_t zero_point) {
  return static_cast<int32_t>(static_cast<uint32_t>(int32_t{x}) - static_cast<uint32_t>(zero_point));
}

template <class A, class B>
std::vector<int32_t> contract(const npu_ir::DotProductEngine& engine, IntOperand<A> x, IntOperand<B> w,
                              uint64_t tail_count) {
  const EngineAxes axes = engine_axes(engine, x.dims, tail_count);
  const bool by_max = contracts_by_max(engine);
  const int32_t init = by_max ? max_mode_initial(engine.input_element_type.kind()) : 0;
  if (axes.dims != w.dims) {
    base::panic_assert_eq_failed(fmt::format("{}", fmt::join(axes.dims, ", ")),
                                 fmt::format("{}", fmt::join(w.dims, ", ")),
                                 "the filter's axes differ from the input's");
  }
  // The kept axes, then the tail, then the head axes in their list order.
  std::vector<size_t> order;
  for (size_t a = 0; a < axes.first_tail; ++a) {
    if (std::ranges::find(axes.head, a) == axes.head.end()) order.push_back(a);
  }
  const size_t kept = order.size();
  for (size_t a = axes.first_tail; a < axes.dims.size(); ++a) order.push_back(a);
  order.insert(order.end(), axes.head.begin(), axes.head.end());
  size_t positions = 1;
  for (size_t i = 0; i < kept; ++i) positions *= axes.dims[order[i]];
  size_t length = 1;
  for (size_t i = kept; i < order.size(); ++i) length *= axes.dims[order[i]];
  // Without head axes the contracted values of every position lie contiguously in both
  // operands as they are (the input's MAC-row axes only repeat its rows): nothing is gathered,
  // the input's run of each position is found by its offset. A tail count that reaches into the
  // MAC-row axes repeats the input inside a run: that input is gathered.
  const bool rows_contracted =
      std::any_of(axes.input_strides.begin() + static_cast<ptrdiff_t>(axes.first_tail), axes.input_strides.end(),
                  [](ptrdiff_t stride) { return stride == 0; });
  const bool in_order = axes.head.empty() && !rows_contracted;
  if (!in_order) {
    gather(x, axes.dims, axes.input_strides, order);
    gather(w, w.dims, row_major_strides(w.dims), order);
  }
  std::vector<size_t> x_runs(positions);
  std::vector<size_t> index(kept, 0);
  size_t offset = 0;
  for (size_t p = 0; p < positions; ++p) {
    x_runs[p] = in_order ? offset : p * length;
    for (size_t a = kept; a-- > 0;) {
      offset += static_cast<size_t>(axes.input_strides[a]);
      if (++index[a] < axes.dims[a]) break;
      offset -= static_cast<size_t>(axes.input_strides[a]) * axes.dims[a];
      index[a] = 0;
    }
  }

  const A* xs = x.values();
  const B* ws = w.values();
  const uint32_t zx = static_cast<uint32_t>(x.zero_point);
  const uint32_t zw = static_cast<uint32_t>(w.zero_point);
  const uint32_t offsets = static_cast<uint32_t>(length) * zx * zw;
  std::vector<int32_t> out(positions);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, positions), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t p = range.begin(); p < range.end(); ++p) {
      const A* a = xs + x_runs[p];
      const B* b = ws + p * length;
      if (by_max) {
        int32_t acc = init;
        for (size_t i = 0; i < length; ++i) {
          acc = std::max(acc, int32_t{b[i]} == w.zero_point ? init : less_zero_point(a[i], x.zero_point));
        }
        out[p] = acc;
      } else {
        const RunSums sums = run_sums(a, b, length);
        out[p] = static_cast<int32_t>(sums.products - zw * sums.lhs - zx * sums.rhs + offsets);
      }
    }
  });
  return out;
}

}  // namespace
}  // namespace dot_product_int_detail

base::Result<npu_ir_common::TensorLike, base::Report> calculate_int_dot_product(const npu_ir::DotProductEngine& engine,
                                                                                const npu_ir_common::TensorLike& input,
                                                                                const npu_ir_common::TensorLike& filter,
                                                                                uint64_t tail_count,
                                                                                DotProductWidth input_width,
                                                                                DotProductWidth filter_width) {
  using namespace dot_product_int_detail;
  ReadOperand x = VL_TRY(read_operand(input, input_width));
  ReadOperand w = VL_TRY(read_operand(filter, filter_width));
  // The zero points after both reads: a read's error comes before a zero point that cannot be had.
  std::visit([&](auto& operand) { operand.zero_point = input.element_type.zero_point(); }, x);
  std::visit([&](auto& operand) { operand.zero_point = filter.element_type.zero_point(); }, w);
  std::vector<int32_t> out = std::visit(
      [&]<class A, class B>(IntOperand<A>& xs, IntOperand<B>& ws) {
        return contract(engine, std::move(xs), std::move(ws), tail_count);
      },
      x, w);
  return accumulator_tensor(engine, std::move(out));
}

}  // namespace npu_executor_common
