/*
 * Converts, measures and prints a strided buffer layout made of five parts. parts() sets the order
 * in which the conversion to a BufferShape, the strides and the debug tables walk those parts. The
 * element offset lives in the base of the in-slice part: set_offset writes it and offset() reads
 * it back. volume, and through it size_in_bytes, and to_shape_with_stride go through offset(), so
 * they share its panics on a bad base. The conversion to a BufferShape keeps tags and sizes and
 * drops the strides.
 */
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-ir-common/internal/five_parts.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir_common {

namespace {

// The value in the other integer type; one it cannot hold is a broken invariant.
template <class To, class From>
To converted(From value) {
  const std::optional<To> result = base::checked_cast<To>(value);
  if (!result) base::panic_unwrap_err("TryFromIntError(())");
  return *result;
}

// The columns a text takes on a terminal: its code points.
std::size_t display_width(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte character
  // such as é adds one.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The views point into the text, which must outlive them. A final newline opens no further line:
// "a\n" gives one line, "a\n\n" gives "a" and an empty one, and an empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The texts side by side as the cells of one row of a table whose borders are blank.
std::string side_by_side(const std::vector<std::string>& cells) {
  std::vector<std::vector<std::string_view>> lines;
  std::vector<std::size_t> widths;
  std::size_t height = 0;
  for (const std::string& cell : cells) {
    lines.push_back(lines_of(cell));
    std::size_t width = 0;
    for (const std::string_view line : lines.back()) width = std::max(width, display_width(line));
    widths.push_back(width);
    height = std::max(height, lines.back().size());
  }
  // A column takes one space, its width and two more spaces, and the row starts with one space:
  // widths 4 and 2 give 1 + 7 + 5 = 13, the length of the borders too.
  std::size_t total = 1;
  for (const std::size_t width : widths) total += width + 3;
  const std::string border(total, ' ');
  std::string text = border + "\n";
  for (std::size_t r = 0; r < height; ++r) {
    text += " ";
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // A cell with fewer lines than the tallest one is filled up with empty lines, which keeps
      // the columns to its right aligned.
      const std::string_view line = r < lines[c].size() ? lines[c][r] : std::string_view();
      text += " ";
      text += line;
      // The width is the maximum over the lines of the cell, so the unsigned subtraction cannot
      // wrap.
      text += std::string(widths[c] - display_width(line) + 2, ' ');
    }
    text += "\n";
  }
  return text + border + "\n";
}

}  // namespace

base::Result<BufferStridedShape, base::Report> BufferStridedShape::from_buffer_shape(const BufferShape& shape) {
  return shape.to_buffer_strided_shape();
}

base::Result<BufferShape, base::Report> BufferStridedShape::to_buffer_shape() const {
  // The names follow the order of parts(), as the index of the failing part picks its name.
  static constexpr std::array<const char*, 5> kPartNames = {"chip", "cluster", "partitioning", "in-slice", "tail"};
  BufferShape shape;
  shape.tail_shape_alignment = tail_shape_alignment;
  const std::array<TaggedShape*, 5> targets = shape.parts();
  const std::array<const StridedAxes*, 5> sources = parts();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The in-slice part is checked like the others, so a shape with a non-zero offset gives the
    // error too.
    if (sources[i]->base != 0) {
      return base::unexpected(
          base::Report(fmt::format("the {} part of a buffer shape has base {}, which a buffer shape cannot hold",
                                   kPartNames[i], sources[i]->base)));
    }
    for (const StridedAxis& axis : sources[i]->axes) targets[i]->inner.push_back({axis.tag, axis.size});
  }
  return shape;
}

std::array<const StridedAxes*, 5> BufferStridedShape::parts() const { return five_parts::parts(*this); }
std::size_t BufferStridedShape::ndim() const { return five_parts::ndim(*this); }
const StridedAxis& BufferStridedShape::index(uint8_t position) const { return five_parts::axis_at(*this, position); }
StridedAxis& BufferStridedShape::index_mut(uint8_t position) { return five_parts::axis_at(*this, position); }

StridedAxes BufferStridedShape::to_strided_axes() const {
  StridedAxes axes;
  for (const StridedAxis* axis : five_parts::all_axes(*this)) axes.axes.push_back(*axis);
  return axes;
}

std::vector<uint64_t> BufferStridedShape::unsigned_strides() const {
  std::vector<std::span<const StridedAxis>> axes;
  for (const StridedAxes* part : parts()) axes.emplace_back(part->axes);
  return unsigned_strides_of_parts(axes);
}

std::vector<StridedAxis> BufferStridedShape::permuted_axes(std::span<const uint8_t> order) const {
  return five_parts::permuted_axes<StridedAxis>(*this, order);
}

uint64_t BufferStridedShape::offset() const {
  // The in-slice part is left out here because its base is the offset itself.
  for (const StridedAxes* part : {&chip_shape, &cluster_shape, &partitioning_shape, &tail_shape}) {
    if (part->base != 0) base::panic_assert_eq_failed(std::to_string(part->base), "0");
  }
  return converted<uint64_t>(in_slice_shape.base);
}

void BufferStridedShape::set_offset(uint64_t offset) { in_slice_shape.base = converted<int64_t>(offset); }

base::Result<uint64_t, base::Report> BufferStridedShape::volume() const {
  // to_strided_axes drops the bases, so the offset is handed over separately. The cast back to
  // signed loses nothing, since offset() made the value from a non-negative int64_t.
  const std::vector<StridedAxis> axes = to_strided_axes().axes;
  return layout_volume(axes, static_cast<int64_t>(offset()));
}

base::Result<uint64_t, base::Report> BufferStridedShape::size_in_bytes(const ElementType& element_type) const {
  return element_bytes(element_type, VL_TRY(volume()), ByteCount::Storage);
}

std::pair<ShapeWithStride, uint64_t> BufferStridedShape::to_shape_with_stride() const {
  ShapeWithStride form;
  for (const StridedAxis* axis : five_parts::all_axes(*this)) form.shape.push_back(axis->size);
  form.stride = unsigned_strides();
  return {std::move(form), offset()};
}

// Two shapes that differ just in their chip or cluster parts print alike here; debug_fmt shows the
// tables of all five.
std::string BufferStridedShape::fmt_short() const {
  return fmt::format("BufferStridedShape\n{}\n{}\n{}\ntail_shape_alignment: {}", partitioning_shape, in_slice_shape,
                     tail_shape, tail_shape_alignment);
}

fmt::appender format_display(fmt::appender out, const BufferStridedShape& shape) {
  return fmt::format_to(out, "{}", shape.fmt_short());
}

bool debug_fmt(base::DebugWriter& writer, const BufferStridedShape& shape) {
  std::vector<std::string> tables;
  for (const StridedAxes* part : shape.parts()) tables.push_back(part->table());
  return writer.write("BufferStridedShape\n" + side_by_side(tables));
}

}  // namespace npu_ir_common
