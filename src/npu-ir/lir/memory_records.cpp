/*
 * Reads an address interval from its stored pair, lower bound first: [0, 4095] gives lb 0 and ub
 * 4095.
 */
#include "npu-ir/lir/memory_records.h"

#include "base/json_read.h"

namespace npu_ir {

base::Result<AddressInterval, base::json::ReadError> read_json(const base::json::Value& value,
                                                               base::json::Tag<AddressInterval>) {
  const auto [lb, ub] = VL_TRY((base::json::read<std::pair<uint64_t, uint64_t>>(value)));
  return AddressInterval{Interval{lb, ub}};
}

}  // namespace npu_ir
