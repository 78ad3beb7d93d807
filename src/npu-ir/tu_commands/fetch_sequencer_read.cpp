// The generic reading of the fetch sequencers, defined once for every reader of tensor-unit
// records.
#include "base/json_read.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_ir {

base::Result<FetchSequencer, base::json::ReadError> read_json(const base::json::Value& value,
                                                              base::json::Tag<FetchSequencer>) {
  return base::json::read_by_rules<FetchSequencer>(value);
}

base::Result<FetchSequencerCommon, base::json::ReadError> read_json(const base::json::Value& value,
                                                                    base::json::Tag<FetchSequencerCommon>) {
  return base::json::read_by_rules<FetchSequencerCommon>(value);
}

}  // namespace npu_ir
