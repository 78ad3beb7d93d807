// The diagnostics a runtime sets up for the whole process when the first one is made: the
// text log on standard output at the level of VELMORA_LOG_LEVEL, and a Chrome trace of every
// span to the file VELMORA_PROFILER_OUTPUT_PATH names, which the first runtime, runner or
// submitter to close stops.
//
// Environment:
//   VELMORA_LOG_LEVEL             read once: OFF, ERROR, WARN, INFO (when unset or not UTF-8)
//                                 or DEBUG, in any ASCII case; any other text stops the set-up
//   NO_COLOR                      read once: non-empty, no ANSI colours in the text log
//   VELMORA_PROFILER_OUTPUT_PATH  read at every call until the trace has started: the trace
//                                 file, exactly as given (no extension is added, no directory
//                                 made)
// This set-up and the one of setup.h install the same subscriber; the first installs it, and
// the other then warns "do not set up logging".
#pragma once

#include <string>

namespace telemetry {

// Installs the text log and the layer registry, once per process. A level that is not
// accepted stops this call and every later one with "invalid log level \"TRACE\" in the
// environment variable `VELMORA_LOG_LEVEL`".
void set_up_logging();

// Starts the process's trace when VELMORA_PROFILER_OUTPUT_PATH is set and no trace has been
// started before. A file that cannot be created is reported on standard error; the process
// goes on without a trace and does not try again.
void start_process_profiler_from_environment();

// Ends the process's trace, if one runs: its file is complete when this returns, unless a
// per-call trace of setup.h writes the same file, which then completes it when it ends (the
// file is written by one exporter). Any thread may call it; one caller ends the trace.
void stop_process_profiler();

}  // namespace telemetry
