// The closed set of axis labels of labelled shapes, insertion-ordered label sets and size maps,
// and the six standard layouts. A label prints as its short text ("W", "Ho") and renders as
// its name ("Width", "HeightOuter"); the name is also its serialized form. Batch is "N": "B"
// is the text of a broadcast tag and no label.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/reflect.h"
#include "base/report.h"
#include "npu-ir-common/axis/axis_tag.h"

namespace npu_ir_common {

// clang-format off
VL_ENUM_CLASS(AxisLabel, uint8_t,
              Width, Height, Channel, Batch, Group, WidthOuter, HeightOuter, ChannelOuter, BatchOuter, GroupOuter)
// clang-format on

std::string_view short_text(AxisLabel label);

inline fmt::appender format_display(fmt::appender out, AxisLabel label) {
  return fmt::format_to(out, "{}", short_text(label));
}

// The label a text names: the short texts, with "H/o", "H/i", "C/o", "C/i" read as "Ho", "H",
// "Co", "C", and "G" read as GroupOuter (no text reads as Group). Else "Invalid axis string: {}".
base::Result<AxisLabel, base::Report> axis_label_from_str(std::string_view text);

// The text by which a tag's axis is matched to a label: the label text of a labelled tag,
// "" for None, "B" for Broadcast, "D" for Dummy.
std::string_view label_text(const AxisTag& tag);

// Labels in the order of first insertion, each at most once.
class AxisLabelSet {
 public:
  AxisLabelSet() = default;
  AxisLabelSet(std::initializer_list<AxisLabel> labels);

  // False when the label is already present (it keeps its first position).
  bool insert(AxisLabel label);
  bool contains(AxisLabel label) const;
  std::size_t size() const { return labels_.size(); }
  auto begin() const { return labels_.begin(); }
  auto end() const { return labels_.end(); }

  // The labels of a list of tags, in order; a tag whose text names no label is a broken
  // invariant.
  static AxisLabelSet from_tags(std::span<const AxisTag> tags);

  friend bool operator==(const AxisLabelSet&, const AxisLabelSet&) = default;
  // "[N,H,W,C]".
  friend fmt::appender format_display(fmt::appender out, const AxisLabelSet& set);
  friend bool debug_fmt(base::DebugWriter& writer, const AxisLabelSet& set);

 private:
  std::vector<AxisLabel> labels_;
};

// Sizes by label, in the order of first insertion.
class LabelSizeMap {
 public:
  using Entry = std::pair<AxisLabel, uint64_t>;

  LabelSizeMap() = default;
  LabelSizeMap(std::initializer_list<Entry> entries);

  // A new label goes last; an existing one keeps its position and takes the size.
  void insert_or_assign(AxisLabel label, uint64_t size);
  std::optional<uint64_t> find(AxisLabel label) const;
  // The size of the entry at a position in insertion order; null past the entries.
  uint64_t* size_at(std::size_t index) { return index < entries_.size() ? &entries_[index].second : nullptr; }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const LabelSizeMap&, const LabelSizeMap&) = default;
  // {Width: 3, Height: 4}
  friend bool debug_fmt(base::DebugWriter& writer, const LabelSizeMap& map);
  // An object keyed by label names with unsigned sizes, in document order.
  friend base::Result<LabelSizeMap, base::json::ReadError> read_json(const base::json::Value& value,
                                                                     base::json::Tag<LabelSizeMap>);

 private:
  std::vector<Entry> entries_;
};

// The record of a labelled shape: its axes are the map's entries, in order.
struct AxisSizeMap {
  LabelSizeMap inner;

  AxisLabelSet labels() const;
  // The size under the label: "axis {} does not exist." (the label's short text), or "{} does
  // not exist in {}." (its name and the map) without it.
  base::Result<uint64_t, base::Report> get(AxisLabel label) const;
  base::Result<uint64_t, base::Report> size_of(AxisLabel label) const;

  friend bool operator==(const AxisSizeMap&, const AxisSizeMap&) = default;
  // "[1x3x224x224] NxCxHxW".
  friend fmt::appender format_display(fmt::appender out, const AxisSizeMap& map);
};
VL_RECORD(AxisSizeMap, "AxisSizeMap", inner)

// The standard layouts, built once on first use and shared read-only.
const AxisLabelSet& layout_nchw();
const AxisLabelSet& layout_nhwc();
const AxisLabelSet& layout_nhcw();
const AxisLabelSet& layout_ngchw();
const AxisLabelSet& layout_nhwgc();
const AxisLabelSet& layout_nhgcw();

}  // namespace npu_ir_common
