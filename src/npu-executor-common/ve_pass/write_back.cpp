#include "npu-executor-common/ve_pass/write_back.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/kernels/element_conversion.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::MultiShape;
using npu_ir_common::StridedAxis;
using npu_ir_common::TensorLike;

MultiShape multi_shape_of(const TensorLike& tensor) {
  std::optional<MultiShape> shape = tensor.shape.to_multi_shape();
  if (!shape) base::panic(fmt::format("{} has no multi shape", tensor.shape));
  return std::move(*shape);
}

// After size-1 axes are skipped, each stride is the next inner stride times that axis's size.
bool is_contiguous(const std::vector<StridedAxis>& axes) {
  int64_t expected = 1;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    if (it->size == 1) continue;
    if (it->stride != expected) return false;
    expected *= static_cast<int64_t>(it->size);
  }
  return true;
}

base::Result<void, base::Report> relaid(const std::vector<StridedAxis>& axes, int64_t base,
                                        std::span<const uint8_t> words, std::span<uint8_t> out) {
  const uint64_t count = words.size() / 4;
  std::vector<uint64_t> index(axes.size(), 0);
  for (uint64_t k = 0; k < count; ++k) {
    int64_t position = base;
    for (size_t a = 0; a < axes.size(); ++a) position += static_cast<int64_t>(index[a]) * axes[a].stride;
    if (position < 0) return base::unexpected(base::Report("out of range integral type conversion attempted"));
    const auto at = static_cast<uint64_t>(position);
    if ((at + 1) * 4 > out.size()) {
      return base::unexpected(
          base::Report(fmt::format("word position {} beyond the output's {} bytes", at, out.size())));
    }
    std::memcpy(out.data() + at * 4, words.data() + k * 4, 4);
    for (size_t a = axes.size(); a-- > 0;) {
      if (++index[a] < axes[a].size) break;
      index[a] = 0;
    }
  }
  return {};
}

}  // namespace

base::Result<npu_ir_common::IrBuffer, base::Report> write_ve_pass_result(TensorLike computed,
                                                                         const TensorLike& output) {
  const MultiShape computed_shape = multi_shape_of(computed);
  const MultiShape output_shape = multi_shape_of(output);
  npu_ir_common::StridedAxes layout =
      VL_TRY(MultiShape::stream_pack_class(output_shape, computed_shape, npu_ir_common::AxisClass::InSlice, 1, true));
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t slices = uint64_t{config.num_chips} * config.num_clusters * config.num_slices;
  const std::optional<uint64_t> in_slice = VL_TRY(output.shape.in_slice_volume());
  if (!in_slice) base::panic(fmt::format("{} has no in-slice volume", output.shape));
  layout.axes.insert(layout.axes.begin(),
                     StridedAxis{npu_ir_common::NoneTag{}, slices, static_cast<int64_t>(*in_slice)});
  if (is_contiguous(layout.axes) && layout.base == 0) {
    VL_TRY(computed.set_shape(output.shape));
  } else {
    const uint64_t bytes = VL_TRY(output.shape.calculation_size_in_bytes(computed.element_type));
    npu_ir_common::IrBuffer relaid_buffer = npu_ir_common::IrBuffer::allocate(bytes);
    relaid_buffer.make_mut();
    std::memset(relaid_buffer.as_mut_slice().data(), 0, relaid_buffer.len());
    VL_TRY(relaid(layout.axes, layout.base, computed.buffer.as_slice(), relaid_buffer.as_mut_slice()));
    TensorLike laid(output.shape, computed.element_type);
    VL_TRY(laid.set_buffer(std::move(relaid_buffer)));
    computed = std::move(laid);
  }
  return convert_tensor_elements(std::move(computed), output);
}

}  // namespace npu_executor_common
