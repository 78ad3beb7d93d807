// The generic reading of Command, defined once for every reader of the commands.
#include "base/json_read.h"
#include "npu-ir/tu_commands/command.h"

namespace npu_ir {

base::Result<Command, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<Command>) {
  return base::json::read_by_rules<Command>(value);
}

}  // namespace npu_ir
