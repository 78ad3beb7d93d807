// Instructions on the wire: the opcode byte, then the operands as the operand walk lays them
// out. Shared by the message encoder and decoder.
#pragma once

#include "pert-ipc/byte_io.h"
#include "pert-ipc/insts.h"

namespace pert_ipc {

void write_inst(ByteWriter& out, const PertInst& inst);

// The instruction at the reader's position; an unknown opcode or operand tag, or too few
// bytes, fail the reader (the instruction returned then is meaningless).
PertInst read_inst(ByteReader& in);

}  // namespace pert_ipc
