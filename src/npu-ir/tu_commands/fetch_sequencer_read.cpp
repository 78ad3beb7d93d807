// The generic reading of the fetch sequencers, defined once for every reader of tensor-unit
// records.
#include "base/json_read.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_ir {

std::optional<base::json::ReadError> read_json_into(const base::json::Value& value, base::json::Tag<FetchSequencer>,
                                                    FetchSequencer& fetch) {
  return base::json::read_by_rules_into(value, fetch);
}

std::optional<base::json::ReadError> read_json_into(const base::json::Value& value,
                                                    base::json::Tag<FetchSequencerCommon>,
                                                    FetchSequencerCommon& fetch) {
  return base::json::read_by_rules_into(value, fetch);
}

}  // namespace npu_ir
