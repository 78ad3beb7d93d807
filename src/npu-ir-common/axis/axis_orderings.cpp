#include "npu-ir-common/axis/axis_orderings.h"

namespace npu_ir_common {

std::vector<std::string> labels_outer_first(std::span<const StridedAxis> axes) {
  struct Entry {
    std::string label;
    int64_t smallest_stride;
  };
  std::vector<Entry> entries;
  for (const StridedAxis& axis : axes) {
    const AxisTagLabel* label = axis.tag.find_label();
    if (label == nullptr) continue;
    const std::string_view prefix = base_label(label->text());
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.label == prefix; });
    if (it == entries.end()) {
      entries.push_back({std::string(prefix), axis.stride});
    } else {
      it->smallest_stride = std::min(it->smallest_stride, axis.stride);
    }
  }
  stable_sort_by(entries, [](const Entry& a, const Entry& b) { return a.smallest_stride > b.smallest_stride; });
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  for (Entry& entry : entries) labels.push_back(std::move(entry.label));
  return labels;
}

void sort_tagged_axes(std::vector<TaggedAxis>& axes) {
  stable_sort_by(axes, [](const TaggedAxis& a, const TaggedAxis& b) {
    const AxisTagLabel* x = a.tag.find_label();
    const AxisTagLabel* y = b.tag.find_label();
    if ((x == nullptr) != (y == nullptr)) return x == nullptr;
    if (x != nullptr && x->text() != y->text()) return x->text() < y->text();
    return a.tag.integer_stride().value_or(1) > b.tag.integer_stride().value_or(1);
  });
}

}  // namespace npu_ir_common
