// Construction, checks and slot walk of the valid-count generator. The construction normalises
// its copy of the shape (unit axes dropped, the tail rebalanced onto its aligned run, axes of no
// original axis untagged, labelled neighbours merged), finds the pieces of every original axis
// and keeps an entry for each padded one; the dimension of the axis that reaches into the tail
// becomes 0.
#include "npu-ir/tu_commands/valid_count_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "base/arith.h"
#include "base/overloaded.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/axis/axis_tag_match.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagLabel;
using npu_ir_common::BufferShape;
using npu_ir_common::TaggedAxis;
using valid_count_entry::PaddedAxis;
using valid_count_entry::PaddedTail;

// Exclusive bound on the size of a merged level: 255 * 256 = 65280 may merge, while 256 * 256 =
// 65536 stays as two levels.
constexpr uint64_t kMergedLevelLimit = 65536;

base::Report failure(std::string_view message) { return base::Report(std::string(message)); }

// Equal tags, or two labelled tags of one label text.
bool same_label_text(const AxisTag& a, const AxisTag& b) {
  if (a == b) return true;
  const AxisTagLabel* x = a.find_label();
  const AxisTagLabel* y = b.find_label();
  return x != nullptr && y != nullptr && x->text() == y->text();
}

// Tags without a label of their own: create refuses them on original axes, and validate passes
// over partitioning axes that have them.
bool carries_label(const AxisTag& tag) { return !tag.is_none() && !tag.is_broadcast() && !tag.is_dummy(); }

// Unit axes dropped; the tail's outer axes above its innermost aligned run moved to the in-slice
// part, an emptied tail holding "dummy_empty_tail"; the axes whose base tag is no key untagged;
// labelled neighbours merged and, for an unpadded tail, continuing in-slice axes folded into it.
base::Result<void, base::Report> normalize(BufferShape& shape, const std::set<AxisTag>& keys) {
  shape.squeeze();
  VL_TRY(shape.fit_tail_to_element_type(std::nullopt));
  std::vector<TaggedAxis>& tail = shape.tail_shape.inner;
  const TaggedAxis emptied{AxisTag::label_stride(AxisTagLabel::shared("dummy"), 1), 1};
  // Renaming the placeholder keeps an original axis labelled "dummy" from claiming it as one of
  // its pieces.
  if (tail.size() == 1 && tail.front() == emptied) {
    tail.front().tag = AxisTag::label_stride(AxisTagLabel::shared("dummy_empty_tail"), 1);
  }
  for (npu_ir_common::TaggedShape* part : shape.parts()) {
    for (TaggedAxis& axis : part->inner) {
      // The keys are stride-1 tags, so the axis tag is cut down to its base before the lookup.
      // This must precede shape.normalize(), which merges neighbours by the tags left here.
      if (!keys.contains(npu_ir_common::truncate_label(axis.tag))) axis.tag = AxisTag{};
    }
  }
  return shape.normalize();
}

// Returns ranks in the `pieces` list, not the `index` an axis has within its part. Since the
// pieces are sorted by falling stride, rank 0 is the outermost piece; a list of partitioning,
// in-slice, partitioning gives {0, 2} for Partitioning.
std::vector<std::size_t> positions_in(const std::vector<AxisPiece>& pieces, ShapePart part) {
  std::vector<std::size_t> positions;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].part == part) positions.push_back(k);
  }
  return positions;
}

// An empty or single-entry list counts as consecutive; {0, 1} does too, {0, 2} does not.
bool consecutive(const std::vector<std::size_t>& positions) {
  for (std::size_t k = 1; k < positions.size(); ++k) {
    if (positions[k] != positions[k - 1] + 1) return false;
  }
  return true;
}

// Whether the split of a padded axis over the parts is supported, and whether it reaches into
// the tail; the first broken rule otherwise.
base::Result<bool, base::Report> padded_split_reaches_tail(const std::vector<AxisPiece>& pieces, uint64_t extent,
                                                           const TaggedAxis& original, bool tail_padded,
                                                           bool allow_partition_tail_padding) {
  // A padded axis may not touch the chip or cluster part at all, so from here on its pieces lie in
  // the partitioning, in-slice and tail parts.
  if (!positions_in(pieces, ShapePart::Chip).empty()) return base::unexpected(failure("chip position should be empty"));
  if (!positions_in(pieces, ShapePart::Cluster).empty()) {
    return base::unexpected(failure("cluster position should be empty"));
  }
  const std::vector<std::size_t> partitioning = positions_in(pieces, ShapePart::Partitioning);
  const std::vector<std::size_t> in_slice = positions_in(pieces, ShapePart::InSlice);
  const std::vector<std::size_t> tail = positions_in(pieces, ShapePart::Tail);
  // Without a partitioning piece, a split over in-slice and tail is accepted as long as the tail
  // has no alignment padding.
  if (partitioning.empty()) {
    if (!in_slice.empty() && !tail.empty() && tail_padded) {
      return base::unexpected(failure("axis should not be padded when it is split into in-slice shape and tail shape"));
    }
    return !tail.empty();
  }
  // Falling stride must go with rising position inside the partitioning part, so the outer piece
  // also comes first in the layout.
  for (std::size_t k = 1; k < partitioning.size(); ++k) {
    if (pieces[partitioning[k - 1]].index >= pieces[partitioning[k]].index) {
      return base::unexpected(failure("all partitioning axes should be sorted"));
    }
  }
  if (!in_slice.empty() && !tail.empty()) {
    return base::unexpected(base::Report(fmt::format(
        "the padded axis {} is split over the partitioning, in-slice and tail parts at once, which is not supported",
        original)));
  }
  if (!in_slice.empty()) {
    // Partitioning is outermost here. Partitioning, partitioning, in-slice passes; partitioning,
    // in-slice, partitioning does not.
    if (pieces.front().part == ShapePart::Partitioning) {
      if (!consecutive(partitioning))
        return base::unexpected(failure("all partitioning axes should be placed together"));
      return false;
    }
    // Otherwise an in-slice piece is outermost and the partitioning pieces lie inside it, the
    // transposed case. Consecutive in-slice ranks then run from 0, which is what lets the next
    // line find the innermost in-slice piece at size() - 1.
    if (!consecutive(in_slice)) return base::unexpected(failure("all in_slice axes shoud be placed together"));
    const uint64_t s = pieces[in_slice.size() - 1].stride;
    if (extent % s != 0) {
      return base::unexpected(base::Report(
          fmt::format("the extent {} of the transposed axis {} is no multiple of its stride {}", extent, original, s)));
    }
    // The last in-slice position must still begin inside the original axis. With 3 in-slice
    // positions of stride 4 the extent is 12 and the last begins at (12 / 4 - 1) * 4 = 8: an
    // original size of 10 passes, a size of 8 fails because that position would be all padding.
    if ((extent / s - 1) * s >= original.size) {
      return base::unexpected(failure("in_slice axes should not have margin in size when transposed"));
    }
    return false;
  }
  if (!tail.empty()) {
    // With no in-slice piece left, the partitioning pieces must take the ranks from 0 up, ahead of
    // the tail pieces.
    for (std::size_t k = 0; k < partitioning.size(); ++k) {
      if (partitioning[k] != k) return base::unexpected(failure("assume axes are ordered in stride descending order"));
    }
    // The test is for inequality because this function is also reached with an extent below the
    // original size when the tail is padded. For size 16, 4 partitions of 4 tail elements give 16
    // and pass; 5 partitions give 20 and fail unless the caller allows it.
    if (!allow_partition_tail_padding && tail_padded && extent != original.size) {
      return base::unexpected(failure("axis should not be padded in both partitioning shape and tail shape"));
    }
    return true;
  }
  // Only partitioning pieces remain, so the padding stays outside the tail.
  return false;
}

}  // namespace

uint64_t ValidCountEntry::dim() const {
  return std::visit([](const auto& entry) { return entry.dim; }, static_cast<const variant&>(*this));
}

// The keys come first because normalisation needs them to decide which axes keep their tags.
// Pieces are then searched on the normalised shape, dimensions are numbered in the order of the
// original axes, and the tail's dimension is moved to 0 once all entries are known.
base::Result<ValidCountGenerator, base::Report> ValidCountGenerator::create(BufferShape shape,
                                                                            std::vector<TaggedAxis> original_axes,
                                                                            bool allow_partition_tail_padding) {
  if (shape.tail_shape_alignment == 0) {
    return base::unexpected(base::Report(fmt::format("the valid-count shape {} has a tail alignment of 0", shape)));
  }
  // 1.
  std::vector<AxisTag> keys;
  // Produces one key per original axis in the same order, so keys[o] belongs to original_axes[o]
  // below.
  for (const TaggedAxis& original : original_axes) {
    std::optional<AxisTag> key = npu_ir_common::with_stride(original.tag, 1);
    if (!key || !carries_label(original.tag)) {
      return base::unexpected(base::Report(fmt::format("the original axis {} carries no label", original)));
    }
    keys.push_back(std::move(*key));
  }
  // 2. and 3.
  VL_TRY(normalize(shape, std::set<AxisTag>(keys.begin(), keys.end())));
  // Step 5 reads just the front tail axis, and validity_mask treats level 0 as the whole tail;
  // both depend on there being exactly one axis.
  if (shape.tail_shape.inner.size() != 1) {
    return base::unexpected(failure("tail shape with multiple axes are not yet supported"));
  }
  const bool tail_padded = VL_TRY(shape.has_tail_padding());
  // 4.
  std::map<AxisTag, ValidCountEntry> entries;
  // A second padded axis under one key replaces the first entry but still takes a dimension.
  // Equal labels fail the validation; labels that differ only past a '/' are refused after it,
  // since the replaced entry would leave a dimension without a limit.
  std::optional<AxisTag> shared_key;
  // `count` is the next free dimension. A `tail_dim` of 0 means either that no entry reaches the
  // tail or that it already has dimension 0; neither case needs the swap in step 7.
  uint64_t count = 0;
  uint64_t tail_dim = 0;
  for (std::size_t o = 0; o < original_axes.size(); ++o) {
    const TaggedAxis& original = original_axes[o];
    std::vector<AxisPiece> pieces = find_label_matches(shape, keys[o]);
    // On equal strides the larger size goes first. A size-4 and a size-1 piece, both of stride 1,
    // then still pass the chain check below, since 1 * 1 equals the outer stride of 1.
    std::stable_sort(pieces.begin(), pieces.end(), [](const AxisPiece& a, const AxisPiece& b) {
      return a.stride != b.stride ? a.stride > b.stride : a.size > b.size;
    });
    // An original axis that does not appear in the shape gets no entry and uses up no dimension.
    if (pieces.empty()) continue;
    if (pieces.back().stride != 1) return base::unexpected(failure("minimum stride should be 1"));
    // The pieces must form a gapless mixed-radix split: sizes 3, 2, 4 with strides 8, 4, 1 pass,
    // as 4 * 1 = 4 and 2 * 4 = 8, and their extent is 3 * 8 = 24. An overflowing product is empty,
    // compares unequal and fails too.
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      if (base::checked_mul(pieces[k].size, pieces[k].stride) != pieces[k - 1].stride) {
        return base::unexpected(failure("outer_stride should be product of inner limit and stride"));
      }
    }
    const std::optional<uint64_t> extent = base::checked_mul(pieces.front().size, pieces.front().stride);
    if (!extent) {
      return base::unexpected(base::Report(fmt::format("the pieces of {} span more than 64 bits", original)));
    }
    const bool has_tail = !positions_in(pieces, ShapePart::Tail).empty();
    // An axis the layout does not overrun needs no limit, unless it has a piece in a padded tail.
    if (*extent <= original.size && !(has_tail && tail_padded)) continue;
    const bool reaches_tail =
        VL_TRY(padded_split_reaches_tail(pieces, *extent, original, tail_padded, allow_partition_tail_padding));
    if (!shared_key && entries.contains(keys[o])) shared_key = keys[o];
    entries.insert_or_assign(keys[o], PaddedAxis{original, std::move(pieces), count});
    if (reaches_tail) tail_dim = count;
    ++count;
  }
  // 5.
  const TaggedAxis& tail_axis = shape.tail_shape.inner.front();
  // When no original axis owns the tail, its padding still needs an entry. A tail of 5 aligned to
  // 8 gets the limit 5, so its elements stay valid and only the 3 padding slots are not.
  const bool covered = std::ranges::any_of(original_axes, [&](const TaggedAxis& original) {
    return npu_ir_common::label_is_prefix_of(original.tag, tail_axis.tag);
  });
  if (!covered && tail_padded) {
    entries.insert_or_assign(tail_axis.tag, PaddedTail{count, tail_axis.size});
    tail_dim = count;
    ++count;
  }
  // 6.
  if (count >= 5) return base::unexpected(failure("too many original axes"));
  // 7.
  if (tail_dim != 0) {
    for (auto& [tag, entry] : entries) {
      auto* padded = std::get_if<PaddedAxis>(&entry);
      // The pieces end with the stride-1 piece, so its part tells whether the axis runs into the
      // tail.
      const bool into_tail = padded == nullptr || padded->pieces.back().part == ShapePart::Tail;
      std::visit(
          [&](auto& e) {
            if (into_tail) {
              e.dim = 0;
            } else if (e.dim == 0) {
              e.dim = tail_dim;
            }
          },
          static_cast<ValidCountEntry::variant&>(entry));
    }
  }
  // 8.
  ValidCountGenerator generator;
  generator.shape_ = std::move(shape);
  generator.original_axes_ = std::move(original_axes);
  generator.entries_ = std::move(entries);
  generator.allow_partition_tail_padding_ = allow_partition_tail_padding;
  // validate() reads the members, so it can run only after they are filled in.
  VL_TRY(generator.validate());
  if (shared_key) {
    return base::unexpected(
        base::Report(fmt::format("original axes should not share the valid-count key {}", *shared_key)));
  }
  return generator;
}

base::Result<ValidCountGenerator, base::Report> to_buffer_strided_shape(BufferShape shape,
                                                                       std::vector<TaggedAxis> original_axes,
                                                                       bool allow_partition_tail_padding) {
  return ValidCountGenerator::create(std::move(shape), std::move(original_axes), allow_partition_tail_padding);
}

base::Result<void, base::Report> ValidCountGenerator::validate() const {
  std::vector<std::string_view> labels;
  for (const TaggedAxis& original : original_axes_) {
    if (original.tag.is_none()) continue;
    if (const auto* strided = std::get_if<npu_ir_common::LabelStrideTag>(&original.tag);
        strided && strided->stride != 1) {
      return base::unexpected(failure("original axes should not have none-one tag stride"));
    }
    if (const AxisTagLabel* label = original.tag.find_label()) labels.push_back(label->text());
  }
  // Sorting puts equal labels side by side, which adjacent_find needs to detect duplicates. The
  // views point into the tags of original_axes_, so nothing is copied.
  std::ranges::sort(labels);
  if (std::ranges::adjacent_find(labels) != labels.end()) {
    return base::unexpected(failure("original axes should not have duplicate labels"));
  }
  // The accepted alignment comes from the global configuration, so the same shape can pass under
  // one configuration and fail under another.
  if (shape_.tail_shape_alignment != npu_config::global_config().ve_max_access_width) {
    return base::unexpected(failure("tail shape should be aligned to ve_max_access_width"));
  }
  const std::vector<TaggedAxis>& tail = shape_.tail_shape.inner;
  if (allow_partition_tail_padding_ || tail.empty() || shape_.partitioning_shape.inner.empty()) return {};
  const AxisTag& tail_tag = tail.back().tag;
  // Stays 1 when no original axis has the tail's label; the multiplication wraps on overflow.
  uint64_t original_size = 1;
  for (const TaggedAxis& original : original_axes_) {
    if (same_label_text(original.tag, tail_tag)) original_size = base::wrapping_mul(original_size, original.size);
  }
  for (const TaggedAxis& axis : shape_.partitioning_shape.inner) {
    if (!carries_label(axis.tag) || !same_label_text(axis.tag, tail_tag)) continue;
    const std::optional<uint64_t> stride = axis.tag.integer_stride();
    if (!stride) {
      return base::unexpected(base::Report(fmt::format("the partitioning axis {} carries no stride of its tag", axis)));
    }
    // Each partitioning axis of the tail's label is tested by itself. For an original size of 16,
    // stride 4 with size 4 passes and stride 4 with size 5 fails; an overflowing product fails as
    // well.
    if (base::checked_mul(*stride, axis.size) != original_size) {
      return base::unexpected(
          failure("Condition failed: `partition_axis.stride() * partition_axis.size == original_size`"));
    }
  }
  return {};
}

base::Result<std::vector<LoopLevel>, base::Report> ValidCountGenerator::loop_levels() const {
  DimensionMap dimensions;
  for (const auto& [tag, entry] : entries_) {
    dimensions.emplace(tag, DimensionEntry{entry.dim(), std::holds_alternative<PaddedTail>(entry)});
  }
  std::vector<LoopLevel> levels = VL_TRY(dimension_items(shape_, dimensions));
  // Runs from the outermost level down to index 1, folding a level into its inner neighbour.
  // Erasing at i shifts only levels already handled, and level 0 is never erased.
  for (std::size_t i = levels.size(); i-- > 1;) {
    LoopLevel& inner = levels[i - 1];
    const LoopLevel& outer = levels[i];
    const std::optional<uint64_t> product = base::checked_mul(inner.size, outer.size);
    const bool drop = outer.size == 1 && outer.part != ShapePart::Tail;
    // Inner size 4 of stride 2 and outer size 3 of stride 8 join as 4 * 2 = 8, giving size 12 of
    // stride 2. Neighbours without a dimension have stride 0 and also meet the condition within
    // one part.
    const bool merge = outer.dim == inner.dim && outer.part == inner.part &&
                       base::checked_mul(inner.stride, inner.size) == outer.stride && product &&
                       *product < kMergedLevelLimit;
    if (!drop && !merge) continue;
    if (!drop) inner.size = *product;
    levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return levels;
}

std::vector<uint64_t> ValidCountGenerator::limits() const {
  std::vector<uint64_t> limits(entries_.size(), 0);
  for (const auto& [tag, entry] : entries_) {
    const uint64_t limit = std::visit(base::Overloaded{[](const PaddedAxis& e) { return e.original_axis.size; },
                                                       [](const PaddedTail& e) { return e.size; }},
                                      static_cast<const ValidCountEntry::variant&>(entry));
    // The map is ordered by tag, not by dimension, so the limit is placed by its dim.
    if (entry.dim() < limits.size()) limits[entry.dim()] = limit;
  }
  return limits;
}

// Works row by row instead of testing single slots: the outer levels fix the row's starting
// coordinates, a division gives how many tail elements are valid, and the row is written as a run
// of ones followed by zeros.
base::Result<std::vector<uint8_t>, base::Report> ValidCountGenerator::validity_mask() const {
  const std::vector<LoopLevel> levels = VL_TRY(loop_levels());
  const std::vector<uint64_t> bounds = limits();
  // Dimensions split over both partitioning and tail. Their partitioning levels add nothing to the
  // coordinates below, so the tail count starts afresh in each partition.
  const uint32_t skip = partition_tail_dims(levels);
  // The rows are the walks of the levels outside level 0, the innermost tail axis: their product
  // times its size is the element count.
  uint64_t rows = 1;
  // The rows are counted on the shape's axes while the walk uses merged levels. Both products
  // agree, because merging multiplies sizes within one part and dropping removes only size 1.
  for (const npu_ir_common::TaggedShape* part : shape_.parts()) {
    if (part == &shape_.tail_shape) continue;
    for (const TaggedAxis& axis : part->inner) {
      const std::optional<uint64_t> next = base::checked_mul(rows, axis.size);
      if (!next) return base::unexpected(base::Report(fmt::format("the rows of {} exceed 64 bits", shape_)));
      rows = *next;
    }
  }
  const uint64_t elements = VL_TRY(shape_.tail_volume());
  const uint64_t padding = VL_TRY(shape_.tail_padding());
  std::optional<uint64_t> paired = VL_TRY(shape_.slice_volume());
  for (const npu_ir_common::TaggedShape* part :
       {&shape_.chip_shape, &shape_.cluster_shape, &shape_.partitioning_shape}) {
    // Rounding to powers of two makes the comparison below fail for other sizes: a single
    // partitioning axis of 3 counts as 4 here but gives only 3 rows.
    paired = base::checked_mul(*paired, VL_TRY(npu_ir_common::power_of_two_aligned_volume(part->inner)));
    if (!paired) break;
  }
  const std::optional<uint64_t> slots = base::checked_mul(rows, elements + padding);
  // Also confirms that level 0 exists and spans exactly the tail elements, which the row writes
  // rely on.
  if (!slots || !paired || slots != paired || levels.empty() || levels.front().size != elements) {
    return base::unexpected(base::Report(
        fmt::format("the slots of the valid-count shape {} do not pair with its partition slots", shape_)));
  }
  const LoopLevel& innermost = levels.front();
  const std::span<const LoopLevel> outer(levels.begin() + 1, levels.end());
  const std::size_t dims = std::min<std::size_t>(bounds.size(), kValidCountDims);
  std::vector<uint64_t> counters(outer.size(), 0);
  std::vector<uint8_t> mask(*slots);
  // A tail without elements or padding gives its rows no slot: there is nothing to write.
  if (mask.empty()) return mask;
  uint8_t* out = mask.data();
  for (uint64_t row = 0; row < rows; ++row) {
    // The coordinates of the row's first element; level 0 then adds i * stride in its dimension.
    std::array<uint64_t, kValidCountDims> coordinates{};
    for (std::size_t i = 0; i < outer.size(); ++i) {
      const LoopLevel& level = outer[i];
      if (level.dim >= dims || (level.part == ShapePart::Partitioning && (skip >> level.dim & 1) != 0)) continue;
      coordinates[level.dim] += counters[i] * level.stride;
    }
    bool others_valid = true;
    // Dimensions other than the innermost one are constant along a row, so one of them at or past
    // its bound makes the whole row invalid.
    for (std::size_t d = 0; d < dims; ++d) {
      if (d != innermost.dim && coordinates[d] >= bounds[d]) others_valid = false;
    }
    uint64_t valid = others_valid ? elements : 0;
    if (others_valid && innermost.dim < dims) {
      const uint64_t start = coordinates[innermost.dim];
      const uint64_t bound = bounds[innermost.dim];
      if (start >= bound) {
        valid = 0;
      } else if (innermost.stride != 0) {
        // Ceiling division counts the elements whose coordinate is below the bound. Start 1,
        // stride 3 and bound 10 give (10 - 1 + 2) / 3 = 3, the coordinates 1, 4 and 7; the cap
        // keeps the count within the row. With stride 0 the coordinate never moves, so the full
        // count set above stands.
        valid = std::min(elements, (bound - start + innermost.stride - 1) / innermost.stride);
      }
    }
    std::memset(out, 1, valid);
    // The zero run covers both the invalid elements and the alignment padding, so the row fills
    // exactly elements + padding bytes.
    std::memset(out + valid, 0, elements - valid + padding);
    out += elements + padding;
    advance_counters(counters, outer);
  }
  return mask;
}

}  // namespace npu_ir
