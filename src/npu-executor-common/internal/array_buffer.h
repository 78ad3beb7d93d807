// An array's elements, in row-major order, as a buffer that takes their storage over.
#pragma once

#include <utility>

#include "base/nd_array.h"
#include "npu-ir-common/buffer/ir_buffer.h"

namespace npu_executor_common {

template <class T>
npu_ir_common::IrBuffer buffer_of_array(base::NdArray<T> array) {
  return npu_ir_common::IrBuffer::from_vec(std::move(array).into_elements());
}

}  // namespace npu_executor_common
