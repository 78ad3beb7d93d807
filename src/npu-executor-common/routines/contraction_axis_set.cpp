/*
 * Keeps contraction axes in a hash set and splits axis sequences into the entries inside and
 * outside it. collect_contraction_axes fills a set from flagged axes, and the selection functions
 * then test each entry of a sequence against it. Membership goes by value and not by position, so
 * an axis that occurs twice in a sequence is inside at both places. All of them run through
 * walk_axis_sequence, which gives them the same position count.
 */
#include "npu-executor-common/routines/contraction_axis_set.h"

#include "base/word_hash.h"

namespace npu_executor_common {

namespace {

using npu_ir::ContractionAxis;

// Calls `visit(position, axis)` for every axis of the sequence, the position counted across
// the lists; stops early when `visit` answers false.
template <class Visit>
void walk_axis_sequence(AxisSequence axes, Visit&& visit) {
  std::size_t position = 0;
  for (const ContractionAxisList list : axes) {
    for (const ContractionAxis& axis : list) {
      // The return leaves both loops, so no later list is visited either. Empty lists use up no
      // position.
      if (!visit(position++, axis)) return;
    }
  }
}

std::vector<std::size_t> positions_on_side(const ContractionAxisSet& set, AxisSequence axes, bool inside) {
  std::vector<std::size_t> positions;
  walk_axis_sequence(axes, [&](std::size_t position, const ContractionAxis& axis) {
    if (set.contains(axis) == inside) positions.push_back(position);
    return true;
  });
  return positions;
}

// A size of 0 makes the product 0 even where the sizes before it overflow.
base::Result<uint64_t, base::Report> product_on_side(const ContractionAxisSet& set, AxisSequence axes, bool inside) {
  uint64_t product = 1;
  bool overflow = false;
  bool zero = false;
  walk_axis_sequence(axes, [&](std::size_t, const ContractionAxis& axis) {
    if (set.contains(axis) == inside) {
      zero = zero || axis.size == 0;
      // An overflow is remembered but does not end the walk, since a later 0 still decides the
      // result: sizes 2^40, 2^40, 0 set overflow at the second and return 0 after the third.
      overflow = __builtin_mul_overflow(product, axis.size, &product) || overflow;
    }
    return !zero;
  });
  if (zero) return 0;
  if (overflow) return base::unexpected(base::Report("the product of the axis sizes exceeds 64 bits"));
  return product;
}

}  // namespace

ContractionAxisSet::ContractionAxisSet() = default;
ContractionAxisSet::~ContractionAxisSet() = default;
ContractionAxisSet::ContractionAxisSet(const ContractionAxisSet&) = default;
ContractionAxisSet::ContractionAxisSet(ContractionAxisSet&&) noexcept = default;
ContractionAxisSet& ContractionAxisSet::operator=(const ContractionAxisSet&) = default;
ContractionAxisSet& ContractionAxisSet::operator=(ContractionAxisSet&&) noexcept = default;

// Equal axes must hash equally, so a field that equality ignores must not be written here.
std::size_t ContractionAxisSet::Hash::operator()(const ContractionAxis& axis) const {
  base::WordHasher hasher;
  hash_into(hasher, axis.tag);
  hasher.write_word(axis.size);
  // Each flag is its own word in a fixed order, so axes that differ only in which flag is set feed
  // different words to the hasher.
  for (const bool flag : {axis.is_input_tile, axis.is_filter_tile, axis.is_contraction, axis.is_output_tile}) {
    hasher.write_word(flag ? 1 : 0);
  }
  return hasher.finish();
}

// An axis equal to an entry already held changes nothing, so size() counts distinct axes.
void ContractionAxisSet::insert(const ContractionAxis& axis) { entries_.insert(axis); }

bool ContractionAxisSet::contains(const ContractionAxis& axis) const {
  // An empty set answers without hashing the axis.
  return !entries_.empty() && entries_.contains(axis);
}

void collect_contraction_axes(AxisSequence axes, ContractionAxisSet& set) {
  // Entries already in the set stay, so repeated calls gather the axes of several sequences.
  walk_axis_sequence(axes, [&](std::size_t, const ContractionAxis& axis) {
    if (axis.is_contraction) set.insert(axis);
    return true;
  });
}

std::vector<std::size_t> positions_outside(const ContractionAxisSet& set, AxisSequence axes) {
  return positions_on_side(set, axes, false);
}

std::vector<std::size_t> positions_inside(const ContractionAxisSet& set, AxisSequence axes) {
  return positions_on_side(set, axes, true);
}

// The filter and order match positions_outside, so entry i of both results describes the same
// axis.
std::vector<uint64_t> sizes_outside(const ContractionAxisSet& set, AxisSequence axes) {
  std::vector<uint64_t> sizes;
  walk_axis_sequence(axes, [&](std::size_t, const ContractionAxis& axis) {
    if (!set.contains(axis)) sizes.push_back(axis.size);
    return true;
  });
  return sizes;
}

std::optional<std::size_t> first_position_outside(const ContractionAxisSet& set, AxisSequence axes) {
  std::optional<std::size_t> first;
  walk_axis_sequence(axes, [&](std::size_t position, const ContractionAxis& axis) {
    if (!set.contains(axis)) first = position;
    // This tests whether a position is held, not its value, so position 0 ends the walk too and no
    // later axis overwrites it.
    return !first;
  });
  return first;
}

base::Result<uint64_t, base::Report> product_outside(const ContractionAxisSet& set, AxisSequence axes) {
  return product_on_side(set, axes, false);
}

base::Result<uint64_t, base::Report> product_inside(const ContractionAxisSet& set, AxisSequence axes) {
  return product_on_side(set, axes, true);
}

}  // namespace npu_executor_common
