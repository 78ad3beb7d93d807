// Compile logs and the compile failure report. Every registration attempt gets a new, empty
// log file that the compilation may write into; a failed compilation prints a report naming
// the versions involved and that file on standard error.
//
// The log directory is "velmora/logs" under the state directory: XDG_STATE_HOME when it is an
// absolute path, else ".local/state" in the home directory (HOME when not empty, else the
// password database's entry of the user), else under "/tmp". Both variables are read at every
// call. Under "/tmp", which every user shares, the directories are made private (0700) and an
// existing one that is a link or belongs to another user is refused.
//
// Log files are named "compiler-" + local time "%Y%m%d%H%M%S" + "-" + six random letters or
// digits + ".log"; they are never deleted.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "compiler/bridge_proto.h"
#include "rt-common/errors.h"

namespace rt_core {

struct CompileLogDirectory {
  std::filesystem::path path;
  // The base is shared with other users: the directories below it are made private.
  bool shared_base = false;
};

// Where the logs of this process go now.
CompileLogDirectory compile_log_directory();

// Makes the directory and every missing ancestor; under a shared base the created ones are
// private and existing ones must be real directories owned by this user. The error is the
// text after "fail to create a compiler log directory at <dir>: ".
base::Result<void, std::string> make_compile_log_directory(const CompileLogDirectory& directory);

std::string compile_log_file_name();

// A new empty file in `directory` (made when missing), or nothing after an ERROR event
// "fail to create a compiler log directory at ..." or "fail to create a compilation log
// file: ...". A name that exists already is drawn again.
std::optional<std::filesystem::path> compile_log_path_in(const CompileLogDirectory& directory);
std::optional<std::filesystem::path> compile_log_path();

// The report of a failed compilation, with the compiler's version answer, or the reason it
// has none (then a placeholder stands in its line).
std::string compile_failure_report_text(
    const std::optional<std::filesystem::path>& log,
    const base::Result<compiler::GetVersionResponse, std::string>& compiler_version);

// Asks the compiler for its version and writes the report to `out`.
void compile_failure_report(const std::optional<std::filesystem::path>& log, std::FILE* out = stderr);

// Whether the error is the compilation error, or the device-not-found one.
bool is_compilation_error(const rt_common::RuntimeCoreError& error);
bool is_device_not_found(const rt_common::RuntimeCoreError& error);

}  // namespace rt_core
