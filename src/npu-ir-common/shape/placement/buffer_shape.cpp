// The buffer shape's axes, volumes, configuration check and printed form.
#include "npu-ir-common/shape/placement/buffer_shape.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/internal/five_parts.h"
#include "npu-ir-common/shape/layout_arith.h"

namespace npu_ir_common {

namespace {

base::Report beyond_64_bits(const BufferShape& shape, std::string_view what) {
  return base::Report(fmt::format("the {} of the buffer shape {} exceeds 64 bits", what, shape));
}

// The name of the volume is passed along so that the error tells which level of the shape
// overflowed.
base::Result<uint64_t, base::Report> times(const BufferShape& shape, std::string_view what, uint64_t a, uint64_t b) {
  const std::optional<uint64_t> product = base::checked_mul(a, b);
  if (!product) return base::unexpected(beyond_64_bits(shape, what));
  return *product;
}

base::Result<uint64_t, base::Report> part_volume(const BufferShape& shape, const TaggedShape& part,
                                                 std::string_view what) {
  // The error of the general function knows only the axes; it is replaced by one that names the
  // part and prints the whole shape.
  const base::Result<uint64_t, base::Report> volume = power_of_two_aligned_volume(part.inner);
  if (!volume) return base::unexpected(beyond_64_bits(shape, what));
  return *volume;
}

// "{expression} ({}) != {expected} ({})" when the volume differs from the configured count.
base::Result<void, base::Report> check_count(uint64_t volume, uint32_t count, std::string_view expression,
                                             std::string_view expected) {
  // The 32-bit count is widened for the comparison, so a volume above 32 bits cannot be cut down
  // to a matching value.
  if (volume == count) return {};
  return base::unexpected(base::Report(fmt::format("{} ({}) != {} ({})", expression, volume, expected, count)));
}

}  // namespace

// Sizes 0 and 1 both give 1, 5 gives 8, and 8 stays 8. Above 2^63 the next power of two does not
// fit 64 bits and std::bit_ceil would be undefined, so that range is sorted out first.
std::optional<uint64_t> power_of_two_padded(uint64_t size) {
  if (size < 2) return 1;
  if (size > (uint64_t{1} << 63)) return std::nullopt;
  return std::bit_ceil(size);
}

base::Result<uint64_t, base::Report> power_of_two_aligned_volume(std::span<const TaggedAxis> axes) {
  uint64_t volume = 1;
  for (const TaggedAxis& axis : axes) {
    // Each axis is padded by itself before multiplying: 3 and 5 give 4 * 8 = 32, not the 16 that
    // padding their product of 15 would give. An axis of size 0 counts as 1, so this volume is
    // never 0.
    const std::optional<uint64_t> padded = power_of_two_padded(axis.size);
    const std::optional<uint64_t> next = padded ? base::checked_mul(volume, *padded) : std::nullopt;
    if (!next) {
      return base::unexpected(
          base::Report(fmt::format("the power-of-two padded volume of [{}] exceeds 64 bits", fmt::join(axes, ", "))));
    }
    volume = *next;
  }
  return volume;
}

// --- axes ----------------------------------------------------------------------------------

std::array<const TaggedShape*, 5> BufferShape::parts() const { return five_parts::parts(*this); }
// The pointers lead into this shape, so writing through them changes it; apply_split below depends
// on that.
std::array<TaggedShape*, 5> BufferShape::parts() { return five_parts::parts(*this); }
const TaggedAxis* BufferShape::get(uint8_t position) const { return five_parts::find_axis(*this, position); }
TaggedAxis* BufferShape::get_mut(uint8_t position) { return five_parts::find_axis(*this, position); }
const TaggedAxis& BufferShape::index(uint8_t position) const { return five_parts::axis_at(*this, position); }
TaggedAxis& BufferShape::index_mut(uint8_t position) { return five_parts::axis_at(*this, position); }
std::size_t BufferShape::ndim() const { return five_parts::ndim(*this); }
std::vector<const TaggedAxis*> BufferShape::all_axes() const { return five_parts::all_axes(*this); }
void BufferShape::remove_axis(uint64_t position) { five_parts::remove_axis(*this, position); }

std::vector<uint64_t> BufferShape::iter_sizes() const { return part_sizes(parts()); }

bool BufferShape::contains_axis(const TaggedAxis& axis) const {
  // Axes are compared as a whole, and the part an equal one is found in makes no difference.
  return std::ranges::any_of(
      parts(), [&](const TaggedShape* part) { return std::ranges::find(part->inner, axis) != part->inner.end(); });
}

// In-slice axes come first, then the tail. The pointers go stale once an axis is added to or
// removed from either part.
std::vector<const TaggedAxis*> BufferShape::iter_in_slice_and_tail() const {
  std::vector<const TaggedAxis*> axes;
  for (const TaggedShape* part : {&in_slice_shape, &tail_shape}) {
    for (const TaggedAxis& axis : part->inner) axes.push_back(&axis);
  }
  return axes;
}

// One size for each axis, not for each part, so a part without axes leaves no trace in the result.
// The caller picks the parts and their order.
std::vector<uint64_t> BufferShape::part_sizes(std::span<const TaggedShape* const> parts) {
  std::vector<uint64_t> sizes;
  for (const TaggedShape* part : parts) {
    for (const TaggedAxis& axis : part->inner) sizes.push_back(axis.size);
  }
  return sizes;
}

std::vector<TaggedAxis> BufferShape::permuted_axes(std::span<const uint8_t> order) const {
  return five_parts::permuted_axes<TaggedAxis>(*this, order);
}

// --- volumes --------------------------------------------------------------------------------

base::Result<uint64_t, base::Report> BufferShape::chip_volume() const {
  // Chip, cluster and partitioning volumes pad each axis to a power of two; the tail and in-slice
  // volumes below multiply the plain sizes.
  return part_volume(*this, chip_shape, "chip volume");
}
base::Result<uint64_t, base::Report> BufferShape::cluster_volume() const {
  return part_volume(*this, cluster_shape, "cluster volume");
}
base::Result<uint64_t, base::Report> BufferShape::partitioning_volume() const {
  return part_volume(*this, partitioning_shape, "partitioning volume");
}

base::Result<uint64_t, base::Report> BufferShape::tail_volume() const {
  uint64_t volume = 1;
  // The product starts from 1, so a tail without axes has volume 1, and the alignment then rounds
  // that up to one full unit.
  for (const TaggedAxis& axis : tail_shape.inner) volume = VL_TRY(times(*this, "tail volume", volume, axis.size));
  return volume;
}

base::Result<uint64_t, base::Report> BufferShape::aligned_tail_volume() const {
  const uint64_t volume = VL_TRY(tail_volume());
  const uint64_t a = tail_shape_alignment;
  // An alignment of 0 means no rounding here and keeps the division below from dividing by zero.
  if (a == 0) return volume;
  // Counting units avoids the usual volume + a - 1, which could wrap near 2^64. A tail of 13 with
  // alignment 8 has 1 + 1 = 2 units, so 16; a tail of 16 has 2 units and stays 16.
  const uint64_t units = volume / a + (volume % a != 0 ? 1 : 0);
  return times(*this, "aligned tail volume", units, a);
}

base::Result<uint64_t, base::Report> BufferShape::slice_volume() const {
  // The in-slice axes step over the aligned tail, so its padding is counted once for each in-slice
  // position: tail 13 aligned to 16 with an in-slice axis of 3 gives 48.
  uint64_t volume = VL_TRY(aligned_tail_volume());
  for (const TaggedAxis& axis : in_slice_shape.inner) volume = VL_TRY(times(*this, "slice volume", volume, axis.size));
  return volume;
}

base::Result<uint64_t, base::Report> BufferShape::volume_per_cluster() const {
  // Partitioning enters with its padded volume: an axis of 5 counts as 8, so a slice volume of 48
  // makes 384 for the cluster.
  const uint64_t partitioning = VL_TRY(partitioning_volume());
  return times(*this, "volume per cluster", partitioning, VL_TRY(slice_volume()));
}

base::Result<uint64_t, base::Report> BufferShape::volume_per_chip() const {
  // Builds on volume_per_cluster, so an overflow further inside is reported under the name of the
  // inner volume, not this one.
  const uint64_t cluster = VL_TRY(cluster_volume());
  return times(*this, "volume per chip", cluster, VL_TRY(volume_per_cluster()));
}

base::Result<uint64_t, base::Report> BufferShape::volume() const {
  // The outermost step of the chain. It includes the padding of every level and is therefore the
  // count that both byte sizes start from.
  const uint64_t chip = VL_TRY(chip_volume());
  return times(*this, "volume", chip, VL_TRY(volume_per_chip()));
}

base::Result<uint64_t, base::Report> BufferShape::tail_padding() const {
  // Agrees with aligned_tail_volume, which does not round for alignment 0. Otherwise the aligned
  // volume is at least the tail volume, so the subtraction cannot wrap: 16 - 13 = 3.
  if (tail_shape_alignment == 0) return 0;
  const uint64_t aligned = VL_TRY(aligned_tail_volume());
  return aligned - VL_TRY(tail_volume());
}

base::Result<bool, base::Report> BufferShape::has_tail_padding() const {
  // Unlike tail_padding, which answers 0 in this case, the question counts as an error without an
  // alignment. Callers that may hold such a shape have to be ready for it.
  if (tail_shape_alignment == 0) {
    return base::unexpected(base::Report(fmt::format("the buffer shape {} has no tail alignment (0)", *this)));
  }
  const uint64_t aligned = VL_TRY(aligned_tail_volume());
  return aligned != VL_TRY(tail_volume());
}

base::Result<uint64_t, base::Report> BufferShape::size_in_bytes(const ElementType& element_type) const {
  // The same element count as buffer_size_in_bytes; the two differ only in the byte counting mode
  // passed on.
  return element_bytes(element_type, VL_TRY(volume()), ByteCount::Calculation);
}

base::Result<uint64_t, base::Report> BufferShape::buffer_size_in_bytes(const ElementType& element_type) const {
  return element_bytes(element_type, VL_TRY(volume()), ByteCount::Storage);
}

base::Result<void, base::Report> BufferShape::validate_against_global_config() const {
  // Checks chips, then clusters, then slices, and the first mismatch ends the check. The counts
  // are compared with padded volumes, so a partitioning axis of 3 is accepted for 4 slices. The
  // in-slice part, the tail and its alignment are not looked at.
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t chips = VL_TRY(chip_volume());
  VL_TRY(check_count(chips, config.num_chips, "self.chip_shape.power_of_two_aligned_volume()",
                     "config::global_config().num_chips()"));
  const uint64_t clusters = VL_TRY(cluster_volume());
  VL_TRY(check_count(clusters, config.num_clusters, "self.cluster_shape.power_of_two_aligned_volume()",
                     "config::global_config().num_clusters()"));
  const uint64_t slices = VL_TRY(partitioning_volume());
  return check_count(slices, config.num_slices, "invalid partitioning shape volume: self.partitioning_volume()",
                     "config::global_config().num_slices()");
}

// --- printed form and splitting --------------------------------------------------------------

fmt::appender format_display(fmt::appender out, const BufferShape& shape) {
  // The parts are printed outermost first, with the tail alignment in parentheses after the tail.
  // Error messages, including the one of to_buffer_shape, embed this text.
  return fmt::format_to(out, "{} | {} | {} | {} | {}({})", shape.chip_shape, shape.cluster_shape,
                        shape.partitioning_shape, shape.in_slice_shape, shape.tail_shape, shape.tail_shape_alignment);
}

// The debug form is the same text as the display form, so a change there shows up in both.
bool debug_fmt(base::DebugWriter& writer, const BufferShape& shape) { return writer.write(fmt::format("{}", shape)); }

// Gives copies, so the list stays valid while apply_split rewrites the parts.
std::vector<TaggedAxis> BufferShapeSplit::axes() const {
  std::vector<TaggedAxis> axes;
  for (const TaggedAxis* axis : shape_.all_axes()) axes.push_back(*axis);
  return axes;
}

base::Result<void, base::Report> BufferShapeSplit::apply_split(std::span<const TaggedAxis> refined) {
  // Every part gets the same full list of refined axes and is rewritten in place, so an axis stays
  // within its part.
  for (TaggedShape* part : shape_.parts()) apply_split_to_axes(part->inner, refined);
  return {};
}

}  // namespace npu_ir_common
