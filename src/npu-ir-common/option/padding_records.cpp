#include "npu-ir-common/option/padding_records.h"

namespace npu_ir_common {

base::Result<SliceRange, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<SliceRange>) {
  if (!value.is_object()) return base::unexpected(base::json::ReadError::wrong_kind("map"));
  const base::json::Object object = value.as_object();
  SliceRange range;
  range.start = VL_TRY(base::json::read_member<uint64_t>(object, "start"));
  range.end = VL_TRY(base::json::read_member<uint64_t>(object, "end"));
  return range;
}

}  // namespace npu_ir_common
