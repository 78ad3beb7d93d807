// The tensor map of a graph or a calculation: at most one tensor record per TensorIndex,
// visited in ascending index order. Copying a map copies the records and shares their buffer
// memory, so a working copy costs no tensor data; a write through one copy never reaches
// another (copy on write). Lookups by an index without a tensor fail with "no tensor exists
// for {}" (the plain index): as an error from get / get_mut, as a stop from index / index_mut,
// for callers to whom a missing index means a malformed graph.
//
// Stored in a serialised IR as {"inner": {"<index>": <tensor record>, ...}}; a repeated index
// keeps the later record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/debug_fwd.h"
#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

struct TensorLikeMap {
  std::map<TensorIndex, TensorLike> inner;

  base::Result<const TensorLike*, base::Report> get(TensorIndex index) const;
  base::Result<TensorLike*, base::Report> get_mut(TensorIndex index);
  const TensorLike& index(TensorIndex index) const;
  TensorLike& index_mut(TensorIndex index);

  // Replaces a record already under the index.
  void insert(TensorIndex index, TensorLike tensor);
  // The entry moved out, or nothing.
  std::optional<std::pair<TensorIndex, TensorLike>> remove(TensorIndex index);
  size_t size() const { return inner.size(); }
  bool empty() const { return inner.empty(); }
  auto begin() const { return inner.begin(); }
  auto end() const { return inner.end(); }
  auto begin() { return inner.begin(); }
  auto end() { return inner.end(); }

  // A new record with the description of the tensor under the index and the given buffer,
  // bound with TensorLike::set_buffer; the map is unchanged.
  base::Result<TensorLike, base::Report> get_owned(TensorIndex index, IrBuffer buffer) const;
  // Binds each buffer, in the given order, to the tensor under its index. Errors: an index
  // without a tensor ("no tensor exists for {}"), checked for every buffer before any is
  // bound; the first broken per-tensor rule, which ends the attachment (the buffers bound
  // before it stay bound).
  base::Result<void, base::Report> attach_buffers(std::vector<std::pair<TensorIndex, IrBuffer>> buffers);

  // The reading of the serialised form.
  static base::Result<TensorLikeMap, base::json::ReadError> deserialize(const base::json::Value& value);

  // TensorLikeMap { inner: IndexedMap({TensorIndex(0): TensorLike { .. }, ..}) }: the map in
  // its indexed wrapper, in ascending index order.
  friend bool debug_fmt(base::DebugWriter& writer, const TensorLikeMap& map);
};
VL_RECORD(TensorLikeMap, "TensorLikeMap", inner)

}  // namespace npu_ir_common
