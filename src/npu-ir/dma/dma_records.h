// The DMA records of the tensor unit: the descriptor of one indirect (gather or scatter)
// transfer, the optional fourth element of a DMA request, and the transfer plan of the DMA
// command operator, a list of strided bundles between two memory kinds.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <vector>

#include "base/reflect.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/strided_bundle.h"
#include "npu-ir-common/tensor/buffer_type.h"

namespace npu_ir {

// Printed on one line, the offsets batch first:
// "axis=h=16 batch=b desc_idx(src,dst)=1,2 offset(batch,sparse)=4,3".
struct DmaDescriptor {
  npu_ir_common::TaggedAxis axis;
  npu_ir_common::AxisTagLabel batch_tag;
  uint64_t source_descriptor_index = 0;
  uint64_t destination_descriptor_index = 0;
  uint64_t sparse_axis_offset = 0;
  uint64_t batch_axis_offset = 0;
  friend bool operator==(const DmaDescriptor&, const DmaDescriptor&) = default;
  friend fmt::appender format_display(fmt::appender out, const DmaDescriptor& descriptor);
};
VL_RECORD(DmaDescriptor, "DmaDescriptor", axis, batch_tag, source_descriptor_index, destination_descriptor_index,
          sparse_axis_offset, batch_axis_offset)

// Printed "Type: dram to sram" and, per bundle, each side's base address as a location of its
// memory kind (a DRAM chip and offset, the parts of an SRAM address, else the number) and its
// strided layout, then a line of hyphens. The locations follow the process-wide configuration.
struct DmaCommand {
  std::vector<npu_ir_common::Bundle> bundles;
  npu_ir_common::BufferType input_type = npu_ir_common::BufferType::Dram;
  npu_ir_common::BufferType output_type = npu_ir_common::BufferType::Dram;
  friend bool operator==(const DmaCommand&, const DmaCommand&) = default;
  friend fmt::appender format_display(fmt::appender out, const DmaCommand& command);
};
VL_RECORD(DmaCommand, "DmaCommand", bundles, input_type, output_type)

}  // namespace npu_ir
