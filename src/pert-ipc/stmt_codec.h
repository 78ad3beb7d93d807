// Statements on the wire, shared by the message encoder and decoder.
#pragma once

#include "pert-ipc/byte_io.h"
#include "pert-ipc/stmt.h"

namespace pert_ipc {

// Writes the node and its contents depth first, each with its stored size.
void write_stmt(ByteWriter& out, const PertStmt& stmt);

// The statement at the reader's position, its stored sizes and counts checked against what
// it holds; nesting deeper than kMaxStmtDepth is refused. A failure is recorded in the
// reader (the statement returned then is meaningless).
inline constexpr size_t kMaxStmtDepth = 256;
PertStmt read_stmt(ByteReader& in);

}  // namespace pert_ipc
