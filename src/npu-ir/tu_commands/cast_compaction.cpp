// The derived values of the cast-compaction stage: the 32-bit input type of each output type,
// how many output elements a 32-bit element makes, the flit sizes and the compacted layout.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/multi/multi_shape_label_packing.h"
#include "npu-ir/tu_commands/debug_fields.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::ElementKind;

struct CastTarget {
  ElementKind output;
  ElementKind input;
  uint64_t output_bits;
};

// The output kinds the stage converts to. The ratio is 32 bits over the output's bits; the
// 4-bit kinds have no single size of their own, so the widths are written here.
constexpr std::array<CastTarget, 10> kCastTargets = {{
    {ElementKind::Bfloat16, ElementKind::Float32, 16},
    {ElementKind::Float16, ElementKind::Float32, 16},
    {ElementKind::Float8e4m3, ElementKind::Float32, 8},
    {ElementKind::Float8e5m2, ElementKind::Float32, 8},
    {ElementKind::Bool, ElementKind::RawInt32, 8},
    {ElementKind::RawInt8, ElementKind::RawInt32, 8},
    {ElementKind::Int8, ElementKind::RawInt32, 8},
    {ElementKind::RawInt16, ElementKind::RawInt32, 16},
    {ElementKind::RawInt4, ElementKind::RawInt32, 4},
    {ElementKind::Int4, ElementKind::RawInt32, 4},
}};

base::Result<const CastTarget*, base::Report> cast_target(const npu_ir_common::ElementType& output) {
  const auto found = std::ranges::find(kCastTargets, output.kind(), &CastTarget::output);
  if (found == kCastTargets.end()) {
    return base::unexpected(base::Report(fmt::format("unsupported output element type {}", output)));
  }
  return &*found;
}

base::Result<uint64_t, base::Report> times_access_width(uint64_t count) {
  const std::optional<uint64_t> size =
      base::checked_mul(uint64_t{npu_config::global_config().ve_max_access_width}, count);
  if (!size) return base::unexpected(base::Report("a cast-compaction flit size passes 64 bits"));
  return *size;
}

}  // namespace

base::Result<npu_ir_common::ElementType, base::Report> CastCompaction::input_element_type() const {
  return npu_ir_common::ElementType(VL_TRY(cast_target(output_element_type))->input);
}

base::Result<uint64_t, base::Report> CastCompaction::compaction_ratio() const {
  return 32 / VL_TRY(cast_target(output_element_type))->output_bits;
}

base::Result<uint64_t, base::Report> CastCompaction::compacted_flit_size() const {
  return times_access_width(compaction_count);
}

base::Result<uint64_t, base::Report> CastCompaction::full_flit_size() const {
  return times_access_width(VL_TRY(compaction_ratio()));
}

base::Result<npu_ir_common::MultiShape, base::Report> CastCompaction::output_shape() const {
  const CastTarget& target = *VL_TRY(cast_target(output_element_type));
  if (compaction_count == 0) return base::unexpected(base::Report("a cast compaction's compaction_count is 0"));
  const uint64_t compacted = VL_TRY(compacted_flit_size());
  const uint64_t full = VL_TRY(full_flit_size());
  npu_ir_common::MultiShape shape = input_shape;
  VL_TRY(shape.align_class(AxisClass::InSlice, npu_ir_common::WholeClassAlignment{}, compacted));
  VL_TRY(npu_ir_common::pack_stride_range(shape, AxisClass::InSlice, 1, compacted,
                                          npu_ir_common::AxisTagLabel::shared("flit")));
  VL_TRY(shape.align_class(AxisClass::InSlice, npu_ir_common::InnerRunAlignment{.skip = 0, .count = 1}, full));
  VL_TRY(shape.remove_alias(AxisClass::InSlice, "flit"));
  if (compaction_count != 32 / target.output_bits) {
    shape.tail_alignment = uint64_t{npu_config::global_config().fetch_network_width} * 8 / target.output_bits;
  }
  return shape;
}

base::Result<void, base::Report> CastCompaction::print(std::string& out) const {
  const npu_ir_common::MultiShape output = VL_TRY(output_shape());
  fmt::format_to(std::back_inserter(out), "input {}\ncompaction_count: {}, output_element_type: {}\noutput {}\n",
                 input_shape, compaction_count, output_element_type, output);
  return {};
}

bool debug_fmt(base::DebugWriter& writer, const CastCompaction& cast) {
  const auto outcome = [](const auto& result) {
    return [&result](base::DebugWriter& w) {
      if (!result)
        return w.tuple("Err").value([&](base::DebugWriter& e) { return e.write(result.error().message()); }).finish();
      return w.tuple("Ok").value([&](base::DebugWriter& v) { return base::render_debug(v, *result); }).finish();
    };
  };
  const auto input_type = cast.input_element_type();
  const auto output = cast.output_shape();
  return writer.record("CastCompaction")
      .field("input_shape", rendered_field(cast.input_shape))
      .field("input_element_type", outcome(input_type))
      .field("output_shape", outcome(output))
      .field("output_element_type", rendered_field(cast.output_element_type))
      .field("compaction_count", rendered_field(cast.compaction_count))
      .field("context_id", rendered_field(cast.context_id))
      .finish();
}

}  // namespace npu_ir
