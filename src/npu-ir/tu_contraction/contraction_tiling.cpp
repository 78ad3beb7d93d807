// The level walks, the sliding extent and the printed form of a contraction's tiling.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_set>

#include "base/arith.h"
#include "base/debug_writer.h"
#include "npu-ir/tu_contraction/contraction_axes.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using LevelledAxes = std::vector<TuContractionAxes::LevelledAxis>;

// The levels of the full walk: Split, Chip, Cluster, then SliceDummy to Lat.
void append_levels(const TuContractionAxes& axes, TilingLevel first, LevelledAxes& out) {
  // Levels are taken by rising enum value, and list_at_level turns each into its list. The entries
  // hold pointers into the lists of `axes`, so a walk must not outlive that object or an edit of
  // its lists.
  for (auto level = static_cast<std::size_t>(first); level < TuContractionAxes::kListCount; ++level) {
    for (const ContractionAxis& axis : axes.list_at_level(static_cast<TilingLevel>(level)))
      out.emplace_back(&axis, static_cast<TilingLevel>(level));
  }
}

char role_letter(bool set, char letter) { return set ? letter : 'D'; }

}  // namespace

// Level values 0, 1 and 2 go to walk positions 1, 2 and 0, so the level with value 2 opens the
// full walk. From 3 on, value and walk position are the same.
const TuContractionAxes::Axes& TuContractionAxes::list_at_level(TilingLevel level) const {
  const auto position = static_cast<std::size_t>(level);
  // The full walk puts Split before Chip and Cluster.
  if (position < 3) return list_in_full_walk((position + 1) % 3);
  return list_in_full_walk(position);
}

// The first three levels are spelled out because their enum order differs from the walk order;
// from SliceDummy on the two orders agree and append_levels can count upwards.
std::vector<TuContractionAxes::LevelledAxis> TuContractionAxes::all_axes() const {
  LevelledAxes out;
  for (const TilingLevel level : {TilingLevel::Split, TilingLevel::Chip, TilingLevel::Cluster}) {
    for (const ContractionAxis& axis : list_at_level(level)) out.emplace_back(&axis, level);
  }
  append_levels(*this, TilingLevel::SliceDummy, out);
  return out;
}

std::vector<TuContractionAxes::LevelledAxis> TuContractionAxes::in_split_axes() const {
  LevelledAxes out;
  append_levels(*this, TilingLevel::SliceDummy, out);
  return out;
}

// An error from either factor size is returned as it is. Output 4, stride 2 and kernel 3 give the
// extent 4 * 2 + (3 - 1) = 10.
base::Result<SlidingExtent, base::Report> TuContractionAxes::sliding_extent(const AxisTag& tag, uint64_t stride) const {
  const uint64_t output = VL_TRY(fold_factor_size(tag));
  const uint64_t kernel = VL_TRY(window_factor_size(tag));
  // A kernel of 0 has to stop here, since `kernel - 1` below would wrap around.
  if (stride == 0 || output == 0 || kernel == 0) {
    return base::unexpected(base::Report(fmt::format(
        "the sliding extent of {} needs a stride, output and kernel above 0 (stride {}, output {}, kernel {})", tag,
        stride, output, kernel)));
  }
  const std::optional<uint64_t> covered = base::checked_mul(output, stride);
  // The sum is tried only if the product fitted, so an overflow in either step ends in the same
  // error.
  const std::optional<uint64_t> extent = covered ? base::checked_add(*covered, kernel - 1) : std::nullopt;
  if (!extent) return base::unexpected(base::Report(fmt::format("the sliding extent of {} exceeds 64 bits", tag)));
  return SlidingExtent{output, kernel, *extent};
}

// `alternate` changes nothing but the separator between the level lists at the end: a newline
// instead of a comma.
std::string contraction_tiling_text(const TuContractionAxes& axes, bool alternate) {
  std::string text = fmt::format("dpe: {}, trf: {}\ncast_types: ", axes.dpe_element_type, axes.trf_element_type);
  // The inserter appends to `text` itself, so format_to and the plain `+=` lines can be mixed and
  // still write in order.
  auto out = std::back_inserter(text);
  // The labels in the order the full walk meets them first, each with its last tile's roles.
  const auto roles = axes.tile_roles();
  const LevelledAxes walk = axes.all_axes();
  std::unordered_set<std::string> listed;
  const char* separator = "";
  for (const auto& [axis, level] : walk) {
    const npu_ir_common::AxisTagLabel* label = axis->tag.find_label();
    // Axes without a label are left out, and the failed insertion of a known label skips its
    // repeats at later levels.
    if (label == nullptr || !listed.emplace(label->text()).second) continue;
    // `at` throws if tile_roles has no entry for a label met in the walk.
    const TileRoles& role = roles.at(std::string(label->text()));
    // The letters stand in the order input, filter, contraction, with D for a role that is not
    // set: a label N in the input and the contraction only prints "N=BDC".
    out = fmt::format_to(out, "{}{}={}{}{}", separator, label->text(), role_letter(role.is_input_tile, 'B'),
                         role_letter(role.is_filter_tile, 'B'), role_letter(role.is_contraction, 'C'));
    separator = ", ";
  }
  text += "\noutput_broadcast: [";
  separator = "";
  // Nothing is filtered by label here, so a tag that is an output tile at two levels is printed
  // twice.
  for (const auto& [axis, level] : walk) {
    if (!axis->is_output_tile) continue;
    out = fmt::format_to(out, "{}{}", separator, axis->tag);
    separator = ", ";
  }
  text += "]\n";
  separator = "";
  // This loop runs by enum value, not in the order of the full walk, so the order here can differ
  // from that of the cast types above.
  for (std::size_t level = 0; level < TuContractionAxes::kListCount; ++level) {
    const auto& list = axes.list_at_level(static_cast<TilingLevel>(level));
    // The separator is set only after a list was printed, so skipped empty levels leave no stray
    // comma or newline.
    if (list.empty()) continue;
    out = fmt::format_to(out, "{}{}=[", separator, base::reflect::enumerator_name(static_cast<TilingLevel>(level)));
    for (std::size_t k = 0; k < list.size(); ++k)
      out = fmt::format_to(out, "{}{}={}", k == 0 ? "" : ", ", list[k].tag, list[k].size);
    text += ']';
    separator = alternate ? "\n" : ", ";
  }
  text += '\n';
  return text;
}

fmt::appender format_display(fmt::appender out, const TuContractionAxes& axes) {
  const std::string text = contraction_tiling_text(axes, false);
  return std::copy(text.begin(), text.end(), out);
}

bool debug_fmt(base::DebugWriter& writer, const TuContractionAxes& axes) {
  return writer.write(contraction_tiling_text(axes, writer.pretty()));
}

}  // namespace npu_ir
