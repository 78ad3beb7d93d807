#include "npu-executor-common/tu_stages/transpose_engine.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/access/tensor_pad.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/access/tensor_slice.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_executor_common {
namespace transpose_engine_detail {
namespace {

using npu_ir_common::TensorLike;

base::Result<void, base::Report> keep_leading(TensorLike& tensor, uint8_t axis, uint64_t size) {
  const npu_ir_common::SliceEntry entry{axis, 0, size, 1};
  return npu_ir_common::slice(tensor, std::span(&entry, 1));
}

base::Result<void, base::Report> transpose_tiles(const npu_ir::TransposeEngine& engine, TensorLike& t) {
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t slices = uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
  // The elements of one flit by the element type's own width: RawInt5 and RawInt9 have none, and
  // a width that is not a whole number of elements breaks the command.
  const uint64_t c = engine.element_type.elements_in_bytes(config.fetch_network_width);
  const uint64_t d = VL_TRY(engine.valid_length());
  const npu_ir_common::MultiShape& shape = *VL_TRY(t.shape.as_multi_shape());
  const uint64_t v = VL_TRY(shape.volume_of_classes(npu_ir_common::AxisClass::InSlice));
  if (c == 0) base::panic_divide_by_zero();
  // One row per flit of each slice, its valid elements kept.
  VL_TRY(npu_ir_common::set_shape_dims(t, {slices, v / c, c}));
  VL_TRY(keep_leading(t, 2, d));
  const uint64_t r = engine.fetch_in_rows;
  if (r == 0) base::panic_divide_by_zero();
  const uint64_t w = v * d / c / engine.fetch_in_cols;
  // Tiles of r rows of fetch_in_cols elements, each row cut to fetch_out_rows.
  VL_TRY(npu_ir_common::set_shape_dims(t, {slices, w / r, r, engine.fetch_in_cols}));
  VL_TRY(keep_leading(t, 3, engine.fetch_out_rows));
  // Every tile padded to a flit of rows, then transposed.
  if (r > c) {
    return base::unexpected(
        base::Report(fmt::format("a transpose tile of {} rows does not fit a flit of {} elements", r, c)));
  }
  const npu_ir_common::AxisPadding rows{0, 2, c - r};
  VL_TRY(npu_ir_common::pad(t, std::span(&rows, 1), npu_ir_common::PadValue(npu_ir_common::PadZero{})));
  VL_TRY(npu_ir_common::swap_axes(t, 2, 3));
  // The data takes the output shape as it lies, which must hold as many elements.
  const uint64_t elements = VL_TRY(t.num_elements());
  const uint64_t wanted = VL_TRY(TensorLike(engine.output_shape, t.element_type).num_elements());
  if (elements != wanted) {
    return base::unexpected(base::Report(fmt::format(
        "the transposed stream of {} elements does not fill the output shape of {} elements", elements, wanted)));
  }
  t.shape = engine.output_shape;
  return {};
}

}  // namespace
}  // namespace transpose_engine_detail

base::Result<npu_ir_common::TensorLike, base::Report> calculate_transpose_engine(
    const npu_ir::TransposeEngine& engine, const npu_ir_common::IrBuffer& stream) {
  npu_ir_common::TensorLike t =
      VL_TRY(npu_ir_common::TensorLike::with_buffer(engine.input_shape, engine.element_type, stream));
  t = std::move(t).into_int4_decoded();
  if (engine.fetch_in_cols != 0) VL_TRY(transpose_engine_detail::transpose_tiles(engine, t));
  return std::move(t).into_int4();
}

}  // namespace npu_executor_common
