// The fixed orders in which the shape code puts lists of axes, labels, class entries, positions
// and group entries. Each is a comparison telling whether `a` goes before `b`, applied with a
// stable sort: elements that compare equal keep their input order, which several users rely on
// (the first element of a group is taken, entries of one class keep their stored order).
//
// The lexicographic orders of whole records are the records' own `<`: TaggedAxis (tag, size)
// and StridedAxis (tag, size unsigned, stride signed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/panic.h"
#include "base/reflect.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/label_text.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/axis/tagged_axis.h"

namespace npu_ir_common {

template <class Range, class Before>
void stable_sort_by(Range& range, Before before) {
  std::stable_sort(std::begin(range), std::end(range), before);
}

namespace ordering_detail {

// The axis behind an axis, a pointer to one or a reference wrapper.
template <class T>
const auto& axis_of(const T& x) {
  if constexpr (std::is_pointer_v<T>) {
    return *x;
  } else if constexpr (requires { x.get(); }) {
    return x.get();
  } else {
    return x;
  }
}

template <class T>
std::optional<uint64_t> tag_stride_of(const T& x) {
  return axis_of(x).tag.integer_stride();
}

}  // namespace ordering_detail

// Tag stride (of LabelStride and SparseLabelStride), larger first; a missing stride counts as 1.
struct OuterFirstByTagStride {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return ordering_detail::tag_stride_of(a).value_or(1) > ordering_detail::tag_stride_of(b).value_or(1);
  }
};

// What a tag without a stride counts as, fixed per user.
VL_ENUM_CLASS(MissingTagStride, uint8_t, CountsAsOne, CountsAsZero, Stops)

// Tag stride, smaller first.
struct InnerFirstByTagStride {
  MissingTagStride missing = MissingTagStride::CountsAsOne;

  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return key(ordering_detail::tag_stride_of(a)) < key(ordering_detail::tag_stride_of(b));
  }

 private:
  uint64_t key(std::optional<uint64_t> stride) const {
    if (stride) return *stride;
    if (missing == MissingTagStride::Stops) base::panic_unwrap_none();
    return missing == MissingTagStride::CountsAsOne ? 1 : 0;
  }
};

// Buffer stride, larger first (signed).
struct OuterFirstByStride {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return ordering_detail::axis_of(a).stride > ordering_detail::axis_of(b).stride;
  }
};

// Magnitude of the buffer stride, smaller first.
struct InnerFirstByAbsStride {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return magnitude(ordering_detail::axis_of(a).stride) < magnitude(ordering_detail::axis_of(b).stride);
  }

 private:
  static uint64_t magnitude(int64_t stride) {
    return stride < 0 ? uint64_t{0} - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
  }
};

// Entries whose first field is a label text: the label prefix (before the first '/'),
// bytewise, a proper prefix first.
struct ByLabelPrefix {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return base_label(std::string_view(a.first)) < base_label(std::string_view(b.first));
  }
};

// (position, axis) pairs: the axes that carry the wanted label first. In the dummy-search form
// an axis labelled exactly "#" never carries.
struct MatchingLabelFirst {
  std::optional<std::string_view> wanted;
  bool dummy_search = false;

  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return carries(ordering_detail::axis_of(a.second).tag) && !carries(ordering_detail::axis_of(b.second).tag);
  }

 private:
  bool carries(const AxisTag& tag) const {
    const AxisTagLabel* label = tag.find_label();
    if (label == nullptr || !wanted) return false;
    if (dummy_search && label->text() == "#") return false;
    return label->text() == *wanted;
  }
};

// (class, entry) pairs: the position of the class's first occurrence in a requested list.
template <class Class>
struct ByClassPosition {
  std::span<const Class> classes;

  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return position(a.first) < position(b.first);
  }

 private:
  std::size_t position(const Class& c) const {
    return static_cast<std::size_t>(std::find(classes.begin(), classes.end(), c) - classes.begin());
  }
};

// Axis positions, larger first.
using PositionsDescending = std::greater<int64_t>;

// Ranges with a `start`, smaller first.
struct ByStart {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.start < b.start;
  }
};

// Entries with a `strides` list: its last value, larger first; an empty list is a broken
// invariant.
struct ByLastStrideDescending {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return last(a.strides) > last(b.strides);
  }

 private:
  template <class List>
  static int64_t last(const List& strides) {
    if (std::empty(strides)) base::panic_unwrap_none();
    return *std::prev(std::end(strides));
  }
};

// The distinct label prefixes of the axes, ordered outermost first: by the smallest stride of
// the axes that carry the prefix, larger first (stable among equal values).
std::vector<std::string> labels_outer_first(std::span<const StridedAxis> axes);

// Grouped by label (unlabelled axes first, labels bytewise), within a label the larger tag
// stride first (1 for tags without an integer stride); stable.
void sort_tagged_axes(std::vector<TaggedAxis>& axes);

}  // namespace npu_ir_common
