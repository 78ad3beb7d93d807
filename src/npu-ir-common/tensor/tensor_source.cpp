/*
 * Reads a tensor's set of sources from JSON through a vector, since the JSON form is a list.
 */
#include "npu-ir-common/tensor/tensor_source.h"

#include <vector>

namespace npu_ir_common {

base::Result<TensorSourceSet, base::json::ReadError> read_json(const base::json::Value& value,
                                                               base::json::Tag<TensorSourceSet>) {
  std::vector<TensorSource> sources = VL_TRY(base::json::read<std::vector<TensorSource>>(value));
  // Moving spares copying the names; the vector is not used again.
  return TensorSourceSet(std::make_move_iterator(sources.begin()), std::make_move_iterator(sources.end()));
}

}  // namespace npu_ir_common
