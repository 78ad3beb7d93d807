// Helpers of the tensor-unit stage tests: a configuration of few slices, byte ramps and the
// bytes of f32 values.
#pragma once

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "kernel_tensors.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_executor_common::testing {

// The process's configuration on `chips` chips of one cluster of `slices` slices each.
inline npu_config::Config sliced_config(uint32_t chips, uint32_t slices) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = chips;
  config.num_clusters = 1;
  config.num_slices = slices;
  return config;
}

// n bytes counting up from `first` (wrapping).
inline std::vector<uint8_t> byte_ramp(std::size_t n, uint8_t first = 1) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

inline std::vector<uint8_t> f32_bytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Two slices p of `rows` rows h of `columns` elements w.
inline npu_ir_common::BufferShape two_slices_of_rows(uint64_t rows = 2, uint64_t columns = 8) {
  return npu_ir_common::BufferShape{{},
                                    {},
                                    npu_ir_common::TaggedShape{{{label_tag("p"), 2}}},
                                    npu_ir_common::TaggedShape{{{label_tag("h"), rows}}},
                                    npu_ir_common::TaggedShape{{{label_tag("w"), columns}}},
                                    8};
}

// The fetch of those rows in order.
inline npu_ir::FetchSequencer rows_fetch(npu_ir_common::ElementKind kind, uint64_t rows = 2, uint64_t columns = 8) {
  npu_ir::FetchSequencer fetch;
  fetch.sequencer.element_type = kind;
  fetch.sequencer.source_shape = two_slices_of_rows(rows, columns);
  fetch.sequencer.projection = {{{label_tag("h"), rows, static_cast<int64_t>(columns)}, {label_tag("w"), columns, 1}},
                                0};
  fetch.sequencer.target_tail_shape_alignment = 8;
  fetch.padding = npu_ir::fetch::padding::AllSlice{npu_ir::fetch::slice_padding::None{}};
  fetch.fetch_size_mode = npu_ir::fetch::fetch_size_mode::CustomFetchSize{1};
  return fetch;
}

// The Direct network over those rows.
inline npu_ir::FetchNetwork rows_network(npu_ir_common::ElementKind kind, uint64_t rows = 2, uint64_t columns = 8) {
  auto network = npu_ir::make_fetch_network(two_slices_of_rows(rows, columns), kind, npu_ir_common::DirectBroadcast{},
                                            1, true, nullptr);
  if (!network) ADD_FAILURE() << network.error().long_form();
  return network ? *network : npu_ir::FetchNetwork{};
}

}  // namespace npu_executor_common::testing
