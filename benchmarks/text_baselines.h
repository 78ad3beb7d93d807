// The baselines of the benchmarks that read a stored text: its parse into the value tree and
// a memcpy of its bytes, each in bytes per second.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_parse.h"

namespace bench_support {

inline void parse_text(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto document = base::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

inline void memcpy_text(benchmark::State& state, const std::string& text) {
  std::vector<char> target(text.size());
  for (auto _ : state) {
    std::memcpy(target.data(), text.data(), text.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace bench_support
