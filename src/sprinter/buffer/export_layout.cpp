#include "sprinter/buffer/export_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"

namespace sprinter {

std::string export_layout_message(const ExportLayoutError& error) {
  switch (error.kind) {
    case ExportLayoutError::Kind::Layout:
      return fmt::format("TensorLayout error: {}", error.layout);
    case ExportLayoutError::Kind::NegativeOffset:
      return "TensorLayout implies a negative buffer offset";
    case ExportLayoutError::Kind::InsufficientBuffer:
      break;
  }
  return "Insufficient buffer for given TensorLayout";
}

base::Result<TensorLayout, ExportLayoutError> export_layout(std::vector<uint64_t> shape, std::vector<int64_t> strides,
                                                            uint64_t offset, uint64_t buffer_len) {
  using Kind = ExportLayoutError::Kind;
  auto made = TensorLayout::make(std::move(shape), std::move(strides));
  if (!made) return base::unexpected(ExportLayoutError{Kind::Layout, made.error()});
  auto& [layout, span] = *made;
  // The layout's base is the reach of its negative strides below element zero.
  const uint64_t reach = layout.base();
  if (offset < reach) return base::unexpected(ExportLayoutError{Kind::NegativeOffset});
  const std::optional<uint64_t> end = base::checked_add(offset - reach, span);
  if (!end || *end > buffer_len) return base::unexpected(ExportLayoutError{Kind::InsufficientBuffer});
  // A consumer reads the extents as signed 64-bit numbers: one beyond them (possible in an empty
  // layout, whose volume is 0 whatever its other extents) would reach it negative.
  constexpr auto kMaxExtent = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const std::vector<uint64_t>& extents = layout.shape();
  if (std::any_of(extents.begin(), extents.end(), [](uint64_t extent) { return extent > kMaxExtent; })) {
    return base::unexpected(ExportLayoutError{Kind::Layout, TensorLayoutError::OutOfBounds});
  }
  auto based = layout.rebased(offset);
  if (!based) return base::unexpected(ExportLayoutError{Kind::Layout, based.error()});
  return std::move(*based);
}

}  // namespace sprinter
