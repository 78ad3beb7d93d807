// The copies, moves and destruction of Command, defined once for every user of the commands.
#include "npu-ir/tu_commands/command.h"

namespace npu_ir {

Command::Command() = default;
Command::Command(const Command& other) = default;
Command::Command(Command&& other) noexcept(std::is_nothrow_move_constructible_v<variant>) = default;
Command& Command::operator=(const Command& other) = default;
Command& Command::operator=(Command&& other) noexcept(std::is_nothrow_move_assignable_v<variant>) = default;
Command::~Command() = default;

}  // namespace npu_ir
