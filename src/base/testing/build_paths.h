// Test support: files of the build and source trees, found from the running executable. The
// build gives their places relative to the executable's folder (not absolute paths), so that
// every clone compiles the same command and the compiler cache serves one clone from another.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace base::testing {

// `relative` read from the folder of the running executable, made absolute.
inline std::string beside_executable(const std::string& relative) {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot read /proc/self/exe: " + error.message());
  return std::filesystem::weakly_canonical(executable.parent_path() / relative).string();
}

#ifdef VL_SOURCE_ROOT_FROM_EXE
// The source tree's root, in tests the build gave it (vl_give_source_root).
inline std::string source_root() { return beside_executable(VL_SOURCE_ROOT_FROM_EXE); }
#endif

}  // namespace base::testing
