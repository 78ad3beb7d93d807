// The generic rendering and equality of Command, defined once for every user of the
// commands (its reader is in command_read.cpp, its copies in command_copies.cpp: each of the
// three instantiates the whole tree of records below the commands).
#include "base/out_of_line_define.h"
#include "npu-ir/tu_commands/command.h"

namespace npu_ir {

bool operator==(const Command& a, const Command& b) { return base::out_of_line_detail::equal_by_rules(a, b); }

bool Command::render_rules(base::DebugWriter& writer, const Command& command) {
  return base::render_by_rules(writer, command);
}

}  // namespace npu_ir
