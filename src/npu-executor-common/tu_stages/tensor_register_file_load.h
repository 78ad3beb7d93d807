// Loading the tensor register file: filter data fetched by the load's fetch sequencer, carried
// by its fetch network to the register-file port and written into the register file of every
// slice, interleaved by MAC rows when the write asks for it.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct LoadTensorRegisterFile;
}

namespace npu_executor_common {

// Writes `register_file` in place (made its own first). Errors: the fetch sequencer's and the
// fetch network's, among them "Dim1Leftward or Dim1Rightward topology is not yet suppored for
// LoadTensorRegisterFile"; nothing is written then. Stops: byte counts of no whole elements, a
// zero flit width or none of its elements, an rf_offset or in-slice volume of no whole flits
// under interleaving, and the write's own checks.
base::Result<void, base::Report> calculate_load_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                                     const npu_ir_common::IrBuffer& source,
                                                                     npu_ir_common::IrBuffer& register_file,
                                                                     const npu_ir_common::IrBuffer* zero_points);

// The second half of a load, for a stream already fetched: the network and the write.
base::Result<void, base::Report> write_fetched_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                                    const npu_ir_common::TensorLike& fetched,
                                                                    npu_ir_common::IrBuffer& register_file);

}  // namespace npu_executor_common
