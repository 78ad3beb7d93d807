// One axis of an axis list, named by position, by tag or relative to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "base/reflect.h"
#include "npu-ir-common/axis/axis_tag.h"

namespace npu_ir_common {

struct IndexSelector {
  uint64_t position = 0;
  friend bool operator==(const IndexSelector&, const IndexSelector&) = default;
};
VL_TUPLE_RECORD(IndexSelector, "Index", position)

struct TagSelector {
  AxisTag tag;
  friend bool operator==(const TagSelector&, const TagSelector&) = default;
};
VL_TUPLE_RECORD(TagSelector, "Tag", tag)

struct LastSelector {
  friend bool operator==(const LastSelector&, const LastSelector&) = default;
};
VL_RECORD(LastSelector, "Last")

// The axis k places before the last.
struct LastIndexSelector {
  uint64_t k = 0;
  friend bool operator==(const LastIndexSelector&, const LastIndexSelector&) = default;
};
VL_TUPLE_RECORD(LastIndexSelector, "LastIndex", k)

// The place of an axis appended after the last.
struct AfterLastSelector {
  friend bool operator==(const AfterLastSelector&, const AfterLastSelector&) = default;
};
VL_RECORD(AfterLastSelector, "AfterLast")

struct AxisSelector : std::variant<IndexSelector, TagSelector, LastSelector, LastIndexSelector, AfterLastSelector> {
  using variant::variant;

  // The position the selector names in a list of axes (records with a `tag`), if any.
  template <class Axis>
  std::optional<std::size_t> position_in(std::span<const Axis> axes) const {
    const std::size_t n = axes.size();
    if (const auto* s = std::get_if<IndexSelector>(this))
      return s->position < n ? std::optional<std::size_t>(s->position) : std::nullopt;
    if (const auto* s = std::get_if<TagSelector>(this)) {
      for (std::size_t i = 0; i < n; ++i) {
        if (axes[i].tag == s->tag) return i;
      }
      return std::nullopt;
    }
    if (std::holds_alternative<LastSelector>(*this)) return n > 0 ? std::optional<std::size_t>(n - 1) : std::nullopt;
    if (const auto* s = std::get_if<LastIndexSelector>(this)) {
      return s->k < n ? std::optional<std::size_t>(n - 1 - s->k) : std::nullopt;
    }
    return n;
  }

  friend bool operator==(const AxisSelector& a, const AxisSelector& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

}  // namespace npu_ir_common
