// The buffers of a supertask graph's outputs, one an output, for a caller that reads their
// bytes alone.
#pragma once

#include <boost/container/small_vector.hpp>

#include "npu-ir-common/buffer/ir_buffer.h"

namespace npu_executor_common::edf {

using OutputBuffers = boost::container::small_vector<npu_ir_common::IrBuffer, 4>;

}  // namespace npu_executor_common::edf
