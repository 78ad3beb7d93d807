#include "npu-ir-common/option/padding_records.h"

#include <fmt/format.h>

#include <concepts>

namespace npu_ir_common {

fmt::appender format_display(fmt::appender out, const PadValue& value) {
  return std::visit(
      [&]<class Alternative>(const Alternative& alternative) {
        if constexpr (std::same_as<Alternative, PadCustom>) {
          return fmt::format_to(out, "Custom({:#x})", alternative.bits);
        } else {
          return fmt::format_to(out, "{}", base::reflect::record_name<Alternative>());
        }
      },
      static_cast<const PadValue::variant&>(value));
}

bool debug_fmt(base::DebugWriter& writer, const PadInfo& info) {
  return writer.record("PadInfo")
      .field("pad_value", [&](base::DebugWriter& w) { return w.write(fmt::format("{}", info.pad_value)); })
      .field("pad_axis_infos",
             [&](base::DebugWriter& w) {
               return w.tuple("PadAxisInfos")
                   .value([&](base::DebugWriter& inner) { return base::render_debug(inner, info.pad_axis_infos); })
                   .finish();
             })
      .finish();
}

base::Result<SliceRange, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<SliceRange>) {
  if (!value.is_object()) return base::unexpected(base::json::ReadError::wrong_kind("map"));
  const base::json::Object object = value.as_object();
  SliceRange range;
  range.start = VL_TRY(base::json::read_member<uint64_t>(object, "start"));
  range.end = VL_TRY(base::json::read_member<uint64_t>(object, "end"));
  return range;
}

}  // namespace npu_ir_common
