// What the gather and scatter kernels share: the choice of their typed instance, and the plan
// of offsets that pairs each element of the walked tensor (the gather's output, the scatter's
// updates) with its index element and its data element.
//
// A walked position o with k index axes reads the index at o[axis .. axis + k) and the data at
// (o[0 .. axis), c, o[axis + k ..)), c being the index made a coordinate. The walked shape
// splits into leading sizes (A positions), index sizes (K) and trailing sizes (B), so the data
// offset of o is before[a] + c * data stride + after[b]: the kernels loop over A * K rows of B
// elements.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/nd_shape.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common::indexed {

struct Plan {
  std::vector<ptrdiff_t> before;
  std::vector<ptrdiff_t> index;
  std::vector<ptrdiff_t> after;
  // The data stride of the indexed axis and its size.
  ptrdiff_t axis_stride = 0;
  int64_t axis_size = 0;
};

// "index out of bounds: the len is {} but the index is {}" when `axis` is not an axis of the
// data, when the walked tensor has fewer than axis + k and data rank + k - 1 axes, or when one
// of its sizes passes the size of the data or index axis it is paired with. Axes of the walked
// tensor past those pairs repeat.
base::Result<Plan, base::Report> plan(std::span<const size_t> walked, const base::NdLayout& data,
                                      const base::NdLayout& index, uint64_t axis);

// A single index (indices without axes) becomes one index of one axis of size 1, and the walked
// tensor (gather output, scatter updates) gains an axis of size 1 at `axis` (past its axes the
// same index error). Strided tensors keep their strides and offset, so their elements are still
// read where they lie; other shapes become plain sizes, and their reshape errors are returned.
base::Result<void, base::Report> lift_single_index(npu_ir_common::TensorLike& indices,
                                                   npu_ir_common::TensorLike& walked, uint64_t axis);

// Calls body(std::type_identity<U>{}, std::type_identity<I>{}) with U the unsigned type of the
// width of `moved` and I the index type (int32_t for RawInt32, int64_t for RawInt64). Other
// index kinds and 4-bit data, which a model's element types can name, are refused with "not
// implemented: {kernel}: {role} type {named}, indices type {}"; the 5- and 9-bit kinds with the
// error of their size query.
template <class Body>
base::Result<void, base::Report> with_instance(std::string_view kernel, std::string_view role,
                                               const npu_ir_common::ElementType& moved,
                                               const npu_ir_common::ElementType& named,
                                               const npu_ir_common::ElementType& indices, Body&& body) {
  using npu_ir_common::ElementKind;
  const auto with_index = [&]<class U>(std::type_identity<U> width) -> base::Result<void, base::Report> {
    if (indices.kind() == ElementKind::RawInt64) return body(width, std::type_identity<int64_t>{});
    return body(width, std::type_identity<int32_t>{});
  };
  // The 5- and 9-bit kinds have more than one size: the refusal of their size query.
  const npu_ir_common::ElementKindInfo& info = moved.kind_info();
  if (info.size_in_bytes == 0 && !npu_ir_common::is_packed_int4(moved.kind())) {
    return base::unexpected(base::Report(std::string(info.size_refusal)));
  }
  const uint64_t bits = moved.size_in_bits();
  const bool index_served = indices.kind() == ElementKind::RawInt32 || indices.kind() == ElementKind::RawInt64;
  if (!index_served || (bits != 8 && bits != 16 && bits != 32 && bits != 64)) {
    return base::unexpected(
        base::Report(fmt::format("not implemented: {}: {} type {}, indices type {}", kernel, role, named, indices)));
  }
  if (bits == 8) return with_index(std::type_identity<uint8_t>{});
  if (bits == 16) return with_index(std::type_identity<uint16_t>{});
  if (bits == 32) return with_index(std::type_identity<uint32_t>{});
  return with_index(std::type_identity<uint64_t>{});
}

}  // namespace npu_executor_common::indexed
