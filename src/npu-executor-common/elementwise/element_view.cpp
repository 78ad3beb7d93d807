/*
 * Looks up host scalar sizes by element kind and holds typed views to them when they are wrapped
 * as element views.
 */
#include "npu-executor-common/elementwise/element_view.h"

#include <string>

#include "base/panic.h"
#include "npu-executor-common/internal/host_scalar_sizes.h"

namespace npu_executor_common {

size_t host_scalar_size(npu_ir_common::ElementKind kind) { return kHostScalarSizes[static_cast<size_t>(kind)]; }

template <bool Mutable>
void BasicElementView<Mutable>::check_scalar_size(const npu_ir_common::ElementType& type, size_t size) {
  // Only sizes are compared: a uint16_t view passes for Bfloat16 and Float16 alike.
  if (size != host_scalar_size(type.kind())) {
    base::panic_assert_eq_failed(std::to_string(size), std::to_string(host_scalar_size(type.kind())),
                                 "the view's scalars differ in size from the element type's");
  }
}

// The header declares both instantiations extern, so callers link against these.
template class BasicElementView<false>;
template class BasicElementView<true>;

}  // namespace npu_executor_common
