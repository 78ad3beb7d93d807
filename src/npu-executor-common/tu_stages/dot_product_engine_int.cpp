// The integer multiply-accumulate of the dot-product engine. Both operands are read into
// 32-bit values with their zero points taken off (wrapping), gathered so that every output
// position's contracted values lie contiguously in the same order for both, and each output
// position is reduced on its own: the positions are spread over oneTBB workers, each writing
// only its own accumulator, so the bytes do not depend on the thread count.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "base/nd_array.h"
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

struct IntOperand {
  std::vector<size_t> dims;
  npu_ir_common::HostVec<int32_t> values;  // row-major over dims, the zero point taken off
};

void take_zero_point(npu_ir_common::HostVec<int32_t>& values, int32_t zero_point) {
  for (int32_t& value : values) {
    value = static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(zero_point));
  }
}

// The view copied row-major, then widened with the zero point taken off in one plain loop.
template <class T, class Value>
base::Result<IntOperand, base::Report> viewed(const TensorLike& tensor, Value value_of) {
  const uint32_t zero_point = static_cast<uint32_t>(tensor.element_type.zero_point());
  const base::NdView<T> view = VL_TRY(tensor.view<T>());
  IntOperand operand{{view.shape().begin(), view.shape().end()},
                     npu_ir_common::HostVec<int32_t>(view.size(), boost::container::default_init)};
  std::vector<T> elements(view.size());
  view.copy_to(elements);
  for (size_t i = 0; i < elements.size(); ++i) {
    operand.values[i] = static_cast<int32_t>(static_cast<uint32_t>(value_of(elements[i])) - zero_point);
  }
  return operand;
}

void require(bool representable, const char* host) {
  if (!representable) {
    base::panic_assertion_failed(fmt::format("tensor.element_type.is_representable::<{}>()", host));
  }
}

// The values of the operand as its width reads them, its zero point taken off; a DoubleInt4
// element gives its low and then its high half, its last axis counting twice.
base::Result<IntOperand, base::Report> read_operand(const TensorLike& tensor, DotProductWidth width) {
  const ElementKind kind = tensor.element_type.kind();
  switch (width) {
    case DotProductWidth::I4: {
      if (kind == ElementKind::DoubleInt4) {
        const base::NdView<npu_ir_common::di4> view = VL_TRY(tensor.view<npu_ir_common::di4>());
        IntOperand operand{{view.shape().begin(), view.shape().end()}, {}};
        operand.values.reserve(2 * view.size());
        view.for_each([&](npu_ir_common::di4 pair) {
          operand.values.push_back(pair.lo().value());
          operand.values.push_back(pair.hi().value());
        });
        if (!operand.dims.empty()) operand.dims.back() *= 2;
        take_zero_point(operand.values, tensor.element_type.zero_point());
        return operand;
      }
      if (kind != ElementKind::RawInt4 && kind != ElementKind::Int4) base::panic_unreachable();
      const base::NdArray<npu_ir_common::i4> values = VL_TRY(tensor.i4_view());
      IntOperand operand{{values.shape().begin(), values.shape().end()}, {}};
      for (const npu_ir_common::i4 value : values.elements()) operand.values.push_back(value.value());
      take_zero_point(operand.values, tensor.element_type.zero_point());
      return operand;
    }
    case DotProductWidth::I5:
      require(kind == ElementKind::RawInt5, "i5");
      return viewed<npu_ir_common::i5>(tensor, [](npu_ir_common::i5 v) { return int32_t{v.value()}; });
    case DotProductWidth::I8:
      require(kind == ElementKind::RawInt8 || kind == ElementKind::Int8, "i8");
      return viewed<int8_t>(tensor, [](int8_t v) { return int32_t{v}; });
    case DotProductWidth::I9:
      require(kind == ElementKind::RawInt9, "i9");
      return viewed<npu_ir_common::i9>(tensor, [](npu_ir_common::i9 v) { return int32_t{v.value()}; });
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

npu_ir_common::HostVec<int32_t> gathered(const npu_ir_common::HostVec<int32_t>& values, std::span<const size_t> dims,
                                         std::span<const ptrdiff_t> strides, std::span<const size_t> order) {
  const std::vector<std::byte> bytes = gather_in_order(
      std::as_bytes(std::span<const int32_t>(values.data(), values.size())), sizeof(int32_t), dims, strides, order);
  npu_ir_common::HostVec<int32_t> out(bytes.size() / sizeof(int32_t), boost::container::default_init);
  std::memcpy(out.data(), bytes.data(), bytes.size());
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
  IntOperand x = VL_TRY(read_operand(input, input_width));
  IntOperand w = VL_TRY(read_operand(filter, filter_width));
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
  // the input's run of each position is found by its offset.
  const bool in_order = axes.head.empty();
  const npu_ir_common::HostVec<int32_t> xs =
      in_order ? std::move(x.values) : gathered(x.values, axes.dims, axes.input_strides, order);
  const npu_ir_common::HostVec<int32_t> ws =
      in_order ? std::move(w.values) : gathered(w.values, w.dims, row_major_strides(w.dims), order);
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

  std::vector<int32_t> out(positions);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, positions), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t p = range.begin(); p < range.end(); ++p) {
      const int32_t* a = xs.data() + x_runs[p];
      const int32_t* b = ws.data() + p * length;
      if (by_max) {
        int32_t acc = init;
        for (size_t i = 0; i < length; ++i) acc = std::max(acc, b[i] == 0 ? init : a[i]);
        out[p] = acc;
      } else {
        uint32_t acc = 0;
        for (size_t i = 0; i < length; ++i) acc += static_cast<uint32_t>(a[i]) * static_cast<uint32_t>(b[i]);
        out[p] = static_cast<int32_t>(acc);
      }
    }
  });
  return accumulator_tensor(engine, std::move(out));
}

}  // namespace npu_executor_common
