/*
 * Runs the stages of a fetch in a fixed order, handing one buffer from each stage to the next
 * until the conversion turns it into a tensor, with the first error ending the run.
 */
#include "npu-executor-common/tu_stages/fetch_sequencer.h"

#include <utility>
#include <variant>

#include "npu-executor-common/tu_stages/fetch_conversion.h"
#include "npu-executor-common/tu_stages/fetch_padding.h"
#include "npu-executor-common/tu_stages/fetch_read.h"
#include "npu-executor-common/tu_stages/fetch_table_lookup.h"
#include "npu-ir/tu_commands/fetch_output.h"

namespace npu_executor_common {

base::Result<npu_ir_common::TensorLike, base::Report> calculate_fetch_sequencer_common(
    const npu_ir::FetchSequencerCommon& sequencer, std::span<const npu_ir_common::IrBuffer> inputs,
    const npu_ir_common::IrBuffer* zero_points) {
  const auto* base = std::get_if<npu_ir::fetch_sequencer_common::Base>(&sequencer);
  if (base != nullptr && base->inner.unverified) {
    return base::unexpected(base::Report("FetchSequencer is not verifed"));
  }
  npu_ir_common::IrBuffer fetched = VL_TRY(fetch_sequencer_read(sequencer, inputs));
  // `false` selects the entries that act before the conversion. They write into the fetched buffer
  // in place and ahead of the lookup, so with a table the padded elements are keys like the others
  // and select table entries.
  VL_TRY(pad_fetched_all(sequencer, fetched, false));
  fetched = VL_TRY(fetch_sequencer_table_lookup(sequencer, std::move(fetched)));
  npu_ir_common::TensorLike tensor = VL_TRY(fetch_sequencer_convert(sequencer, std::move(fetched), zero_points));
  VL_TRY(pad_fetched_all(sequencer, tensor.buffer, true));
  // Only the shape is replaced; the buffer stays as the conversion and the padding left it.
  if (const auto* multi = std::get_if<npu_ir::fetch_sequencer_common::Multi>(&sequencer)) {
    tensor.shape = npu_ir_common::Shape(multi->inner.output_shape);
  }
  return tensor;
}

base::Result<npu_ir_common::TensorLike, base::Report> calculate_fetch_sequencer(
    const npu_ir::FetchSequencer& sequencer, std::span<const npu_ir_common::IrBuffer> inputs,
    const npu_ir_common::IrBuffer* zero_points) {
  if (sequencer.unverified) return base::unexpected(base::Report("FetchSequencer is not verifed"));
  return calculate_fetch_sequencer_common(npu_ir::fetch_sequencer_common::Base{sequencer}, inputs, zero_points);
}

}  // namespace npu_executor_common
