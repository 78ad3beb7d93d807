// The fetch network between the fetch sequencer and the stage that consumes its stream: each
// slice's packet goes unchanged, broadcast or regrouped to the slices that need it, or, for the
// Dim1Leftward and Dim1Rightward shifts, one group of slices to the left or right (the group
// left empty reads 0x80 in every byte). Every kind but the shifts is carried by the network's
// three shapes: the broadcast iteration space reads each element where the input shape has it
// and writes it where the output shape has it, axes matched by label.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct FetchNetwork;
}  // namespace npu_ir

namespace npu_executor_common {

// The fetched tensor: the network's element type (a 4-bit input comes back as Int4) over its
// output shape, on a fresh buffer; positions the network does not reach are 0. Errors: a shift
// whose dim0_volume or dim1_volume is 0 or whose ranges pass the input, and the errors of the
// shapes, of the copy and of the result's quantization check.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_fetch_network(const npu_ir::FetchNetwork& network,
                                                                              const npu_ir_common::IrBuffer& input);

// The register-file contents a load writes from the fetched tensor: slice after slice, elements
// data_offset .. data_offset + rf_size of the slice's fetched elements. The shifts are refused
// ("Dim1Leftward or Dim1Rightward topology is not yet suppored for LoadTensorRegisterFile"); an
// element type without a byte size per element, a slice volume of 0, a range past the slice and
// a fetched tensor of another number of slices are errors.
base::Result<npu_ir_common::IrBuffer, base::Report> fetch_network_to_register_file(
    const npu_ir::FetchNetwork& network, const npu_ir_common::TensorLike& fetched, uint64_t data_offset,
    uint64_t rf_size);

// The fetch network of a register-file load over the fetch sequencer's stream: the shifts
// refused first, then the network run and its register-file contents taken
// (fetch_network_to_register_file), data_offset and rf_size counted in elements.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_fetch_network_for_load(
    const npu_ir::FetchNetwork& network, const npu_ir_common::IrBuffer& fetched, uint64_t data_offset,
    uint64_t rf_size);

}  // namespace npu_executor_common
