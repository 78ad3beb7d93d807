// Support for tests and benchmarks on the emulated platform: the emulator's libraries are
// loaded by name, from the library path, which the loader reads once, when the process
// starts. A process started without the folder on it runs itself again with it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace hal2::testing {

// Returns when LD_LIBRARY_PATH names `dir`. Otherwise puts `dir` first on it and runs this
// executable again with the same arguments: returns only when that fails, with false.
inline bool put_on_library_path(const std::string& dir) {
  const char* current = std::getenv("LD_LIBRARY_PATH");
  if (current != nullptr && std::string_view(current).find(dir) != std::string_view::npos) return true;
  const std::string path = current != nullptr && *current != '\0' ? dir + ":" + current : dir;
  ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  std::ifstream in("/proc/self/cmdline");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    argv.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", args.data());
  return false;
}

}  // namespace hal2::testing
