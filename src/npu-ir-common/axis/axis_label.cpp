#include "npu-ir-common/axis/axis_label.h"

#include <algorithm>
#include <array>

namespace npu_ir_common {

namespace {

constexpr std::array<std::string_view, 10> kShortTexts = {"W", "H", "C", "N", "G", "Wo", "Ho", "Co", "No", "Go"};

}  // namespace

std::string_view short_text(AxisLabel label) { return kShortTexts.at(static_cast<std::size_t>(label)); }

base::Result<AxisLabel, base::Report> axis_label_from_str(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAliases = {
      {{"H/o", "Ho"}, {"H/i", "H"}, {"C/o", "Co"}, {"C/i", "C"}, {"G", "Go"}}};
  std::string_view name = text;
  for (const auto& [alias, replacement] : kAliases) {
    if (name == alias) name = replacement;
  }
  // Group's own short text "G" never gets here: the alias above reads it as GroupOuter.
  for (std::size_t i = 0; i < kShortTexts.size(); ++i) {
    if (kShortTexts[i] == name) return static_cast<AxisLabel>(i);
  }
  return base::unexpected(base::Report(fmt::format("Invalid axis string: {}", text)));
}

std::string_view label_text(const AxisTag& tag) {
  if (const AxisTagLabel* label = tag.find_label()) return label->text();
  if (tag.is_broadcast()) return "B";
  if (tag.is_dummy()) return "D";
  return "";
}

AxisLabelSet::AxisLabelSet(std::initializer_list<AxisLabel> labels) {
  labels_.reserve(labels.size());
  for (const AxisLabel label : labels) insert(label);
}

bool AxisLabelSet::insert(AxisLabel label) {
  if (contains(label)) return false;
  labels_.push_back(label);
  return true;
}

bool AxisLabelSet::contains(AxisLabel label) const {
  return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

AxisLabelSet AxisLabelSet::from_tags(std::span<const AxisTag> tags) {
  AxisLabelSet set;
  set.labels_.reserve(tags.size());
  for (const AxisTag& tag : tags) {
    base::Result<AxisLabel, base::Report> label = axis_label_from_str(label_text(tag));
    if (!label) base::panic_unwrap_err_of(label.error());
    set.insert(*label);
  }
  return set;
}

fmt::appender format_display(fmt::appender out, const AxisLabelSet& set) {
  out = fmt::format_to(out, "[");
  for (std::size_t i = 0; i < set.labels_.size(); ++i) {
    out = fmt::format_to(out, "{}{}", i ? "," : "", short_text(set.labels_[i]));
  }
  return fmt::format_to(out, "]");
}

bool debug_fmt(base::DebugWriter& writer, const AxisLabelSet& set) {
  base::CollectionBuilder builder = writer.set();
  for (const AxisLabel label : set.labels_) {
    builder.entry([&](base::DebugWriter& w) { return base::render_debug(w, label); });
  }
  return builder.finish();
}

LabelSizeMap::LabelSizeMap(std::initializer_list<Entry> entries) {
  for (const auto& [label, size] : entries) insert_or_assign(label, size);
}

void LabelSizeMap::insert_or_assign(AxisLabel label, uint64_t size) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == label; });
  if (it != entries_.end()) {
    it->second = size;
  } else {
    entries_.emplace_back(label, size);
  }
}

std::optional<uint64_t> LabelSizeMap::find(AxisLabel label) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == label; });
  return it == entries_.end() ? std::nullopt : std::optional(it->second);
}

bool debug_fmt(base::DebugWriter& writer, const LabelSizeMap& map) {
  base::CollectionBuilder builder = writer.map();
  for (const auto& [label, size] : map.entries_) {
    builder.entry([&](base::DebugWriter& w) { return base::render_debug(w, label); },
                  [&](base::DebugWriter& w) { return base::render_debug(w, size); });
  }
  return builder.finish();
}

base::Result<LabelSizeMap, base::json::ReadError> read_json(const base::json::Value& value,
                                                            base::json::Tag<LabelSizeMap>) {
  if (!value.is_object()) return base::unexpected(base::json::ReadError::wrong_kind("map"));
  LabelSizeMap map;
  for (const base::json::Member& member : value.as_object()) {
    const std::optional<AxisLabel> label = [&]() -> std::optional<AxisLabel> {
      for (std::size_t i = 0; i < kShortTexts.size(); ++i) {
        const auto candidate = static_cast<AxisLabel>(i);
        if (base::reflect::enumerator_name(candidate) == member.name) return candidate;
      }
      return std::nullopt;
    }();
    if (!label) return base::unexpected(base::json::ReadError::wrong_kind("key"));
    map.insert_or_assign(*label, VL_TRY(base::json::read<uint64_t>(member.value)));
  }
  return map;
}

base::Result<uint64_t, base::Report> AxisSizeMap::get(AxisLabel label) const {
  if (const std::optional<uint64_t> size = inner.find(label)) return *size;
  return base::unexpected(base::Report(fmt::format("axis {} does not exist.", short_text(label))));
}

base::Result<uint64_t, base::Report> AxisSizeMap::size_of(AxisLabel label) const {
  if (const std::optional<uint64_t> size = inner.find(label)) return *size;
  return base::unexpected(
      base::Report(fmt::format("{} does not exist in {}.", base::reflect::enumerator_name(label), *this)));
}

AxisLabelSet AxisSizeMap::labels() const {
  AxisLabelSet set;
  for (const auto& [label, size] : inner) set.insert(label);
  return set;
}

fmt::appender format_display(fmt::appender out, const AxisSizeMap& map) {
  out = fmt::format_to(out, "[");
  bool first = true;
  for (const auto& [label, size] : map.inner) {
    out = fmt::format_to(out, "{}{}", first ? "" : "x", size);
    first = false;
  }
  out = fmt::format_to(out, "] ");
  first = true;
  for (const auto& [label, size] : map.inner) {
    out = fmt::format_to(out, "{}{}", first ? "" : "x", short_text(label));
    first = false;
  }
  return out;
}

const AxisLabelSet& layout_nchw() {
  static const AxisLabelSet layout{AxisLabel::Batch, AxisLabel::Channel, AxisLabel::Height, AxisLabel::Width};
  return layout;
}

const AxisLabelSet& layout_nhwc() {
  static const AxisLabelSet layout{AxisLabel::Batch, AxisLabel::Height, AxisLabel::Width, AxisLabel::Channel};
  return layout;
}

const AxisLabelSet& layout_nhcw() {
  static const AxisLabelSet layout{AxisLabel::Batch, AxisLabel::Height, AxisLabel::Channel, AxisLabel::Width};
  return layout;
}

const AxisLabelSet& layout_ngchw() {
  static const AxisLabelSet layout{AxisLabel::Batch, AxisLabel::Group, AxisLabel::Channel, AxisLabel::Height,
                                   AxisLabel::Width};
  return layout;
}

const AxisLabelSet& layout_nhwgc() {
  static const AxisLabelSet layout{AxisLabel::Batch, AxisLabel::Height, AxisLabel::Width, AxisLabel::Group,
                                   AxisLabel::Channel};
  return layout;
}

const AxisLabelSet& layout_nhgcw() {
  static const AxisLabelSet layout{AxisLabel::Batch, AxisLabel::Height, AxisLabel::Group, AxisLabel::Channel,
                                   AxisLabel::Width};
  return layout;
}

}  // namespace npu_ir_common
