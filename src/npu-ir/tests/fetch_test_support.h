// Test support: fetch sequencers built in code, over a projection of (tag, size, stride) axes
// and a source shape of one chip and cluster, and a configuration with chosen widths.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "npu-config/global_config.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"

namespace npu_ir::testing {

inline npu_ir_common::AxisTag labelled(std::string text) {
  return npu_ir_common::AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned(std::move(text)), 1);
}

inline Sequencer sequencer(std::vector<npu_ir_common::StridedAxis> axes, uint64_t alignment,
                           npu_ir_common::ElementKind kind = npu_ir_common::ElementKind::RawInt8, int64_t base = 0) {
  Sequencer sequencer;
  sequencer.element_type = kind;
  sequencer.projection = {std::move(axes), base};
  sequencer.target_tail_shape_alignment = alignment;
  sequencer.source_shape.tail_shape_alignment = alignment;
  return sequencer;
}

inline FetchSequencer fetch_of(Sequencer sequencer) {
  FetchSequencer fetch;
  fetch.sequencer = std::move(sequencer);
  fetch.padding = fetch::padding::AllSlice{fetch::slice_padding::None{}};
  return fetch;
}

// The process-wide configuration with an SRAM access width and a fetch network width.
inline npu_config::Config widths(uint32_t sram_access_width, uint32_t fetch_network_width = 32) {
  npu_config::Config config = npu_config::global_config();
  config.sram_access_width = sram_access_width;
  config.fetch_network_width = fetch_network_width;
  return config;
}

// The process-wide configuration of one chip of one cluster of one slice.
inline npu_config::Config one_slice() {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 1;
  config.num_clusters = 1;
  config.num_slices = 1;
  return config;
}

}  // namespace npu_ir::testing
