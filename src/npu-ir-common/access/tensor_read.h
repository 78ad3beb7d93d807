// A tensor's elements copied into an owned array of its host scalar type T, indexed by its
// logical coordinates: through the typed view, or for packed 4-bit data (RawInt4, Int4, read
// only as `i4`) through its unpacked values. The tensor is only read. Errors: the typed view's
// ("Invalid type reference of `{}` to tensor of type `{}`", "shape range({}) exceeds the
// buffer({}):\n{}").
#pragma once

#include "base/nd_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

template <class T>
base::Result<base::NdArray<T>, base::Report> read_array(const TensorLike& tensor);

}  // namespace npu_ir_common
