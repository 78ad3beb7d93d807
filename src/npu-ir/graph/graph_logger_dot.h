// The DOT file of a graph logger: the collected statements between a fixed header and footer,
// "digraph DAG {\nrankdir=TB;\n" + text + "}\n", rewritten whole at every write so that the
// file always holds the text collected so far.
#pragma once

#include "base/io_error.h"
#include "base/result.h"

namespace npu_ir {

struct GraphLoggerInner;

// Writes the logger's file. A logger whose graph_index is 0 writes nothing and touches no
// directory. Missing parent directories are created first (a failure there shows as the
// failure to open the file); the file is created or truncated, then written completely.
base::Result<void, base::IoError> write_dot(const GraphLoggerInner& logger);

}  // namespace npu_ir
