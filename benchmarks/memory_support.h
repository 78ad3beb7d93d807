// What the benchmarks that report memory share: the peak of resident memory over one run.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace bench_support {

// The process's resident memory and its peak since the last reset, from /proc (kB).
inline std::size_t status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// The peak of resident memory over one run of `work` above what was resident before (MB).
// Memory that earlier runs freed goes back to the system first, so that reusing it counts.
template <class F>
double peak_mb(F&& work) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = status_kb("VmRSS");
  work();
  return static_cast<double>(status_kb("VmHWM") - before) / 1e3;
}

}  // namespace bench_support
