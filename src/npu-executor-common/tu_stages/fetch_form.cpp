/*
 * Picks a field out of whichever form a fetch sequencer holds, trying the Base form first and
 * taking the Multi form otherwise, and cuts stream lengths into equal slice parts. The accessors
 * return references into the sequencer, so it must outlive what they give back.
 */
#include "npu-executor-common/tu_stages/fetch_form.h"

#include <variant>

#include "base/panic.h"
#include "npu-config/global_config.h"

namespace npu_executor_common {

namespace {

using npu_ir::fetch_sequencer_common::Base;
using npu_ir::fetch_sequencer_common::Multi;

const npu_ir::FetchSequencer* base_of(const npu_ir::FetchSequencerCommon& sequencer) {
  const auto* base = std::get_if<Base>(&sequencer);
  return base == nullptr ? nullptr : &base->inner;
}

// Valid only once base_of has returned null: std::get throws on a sequencer that holds the other
// alternative.
const npu_ir::MultiShapeFetchSequencer& multi_of(const npu_ir::FetchSequencerCommon& sequencer) {
  return std::get<Multi>(sequencer).inner;
}

}  // namespace

const npu_ir_common::StridedAxes& fetch_projection(const npu_ir::FetchSequencerCommon& sequencer) {
  if (const npu_ir::FetchSequencer* base = base_of(sequencer)) return base->sequencer.projection;
  return multi_of(sequencer).projection;
}

const npu_ir::fetch::FetchMode& fetch_mode(const npu_ir::FetchSequencerCommon& sequencer) {
  if (const npu_ir::FetchSequencer* base = base_of(sequencer)) return base->fetch_mode;
  return multi_of(sequencer).fetch_mode_with_element_type.fetch_mode;
}

const npu_ir::fetch::Padding& fetch_padding(const npu_ir::FetchSequencerCommon& sequencer) {
  if (const npu_ir::FetchSequencer* base = base_of(sequencer)) return base->padding;
  return multi_of(sequencer).padding;
}

const std::optional<std::vector<int64_t>>& fetch_custom_bases(const npu_ir::FetchSequencerCommon& sequencer) {
  if (const npu_ir::FetchSequencer* base = base_of(sequencer)) return base->custom_bases;
  return multi_of(sequencer).custom_bases;
}

uint64_t execution_slices() {
  const uint64_t slices = npu_config::global_config().num_slices_per_execution();
  if (slices == 0) base::panic_divide_by_zero();
  return slices;
}

// 96 bytes over 8 slices give 12, while 100 leave a remainder of 4 and stop. A length of 0 passes
// the remainder test, so the comparison after it is what stops an empty stream.
uint64_t execution_slice_length(uint64_t length, uint64_t slices) {
  if (slices == 0) base::panic_divide_by_zero();
  if (length % slices != 0) base::panic_unwrap_none();
  if (length < slices) base::panic("chunk size must be non-zero");
  return length / slices;
}

}  // namespace npu_executor_common
