// The text log's lines are written by whichever thread logs, also one that holds the
// interpreter lock (a small host model computed on the calling thread). A line written at a
// pipe that nobody reads waits for as long as the pipe stays full: with the lock held, every
// Python thread waited with it, the one that would read the pipe too.
#pragma once

namespace rt_python {

// Installs the text log's write gate (telemetry/log_output.h: set_log_write_gate): a thread
// that holds the interpreter lock keeps it for a write that the descriptor takes at once, and
// lets it go while a write waits for room. Called when the extension module is made.
void install_log_write_gate();

}  // namespace rt_python
