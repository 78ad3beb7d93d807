// Reading a per-tensor table of the low-level IR: a dram_address_map of 10^6 entries, typed
// from its parsed value tree (member names read as tensor indices, values as addresses), beside
// a plain loop that inserts the same pairs into a reserved map of the same type. Figures:
// entries/s (items_per_second) of each row; the read's time over the loop's is the table
// reader's overhead.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "npu-ir/lir/memory_records.h"

namespace {

using DramTable = npu_ir::AddressTable<uint64_t>;

constexpr std::size_t kEntries = 1'000'000;

// Tensor index i at address 4096 * (i + 1), listed in a shuffled-looking order.
const std::vector<std::pair<uint64_t, uint64_t>>& pairs() {
  static const std::vector<std::pair<uint64_t, uint64_t>> entries = [] {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(kEntries);
    for (uint64_t i = 0; i < kEntries; ++i) {
      const uint64_t index = (i * 7919) % kEntries;
      out.emplace_back(index, 4096 * (index + 1));
    }
    return out;
  }();
  return entries;
}

const base::json::Document& document() {
  static const base::json::Document doc = [] {
    std::string text = R"({"address_map": {)";
    text.reserve(kEntries * 24);
    bool first = true;
    for (const auto& [index, address] : pairs()) {
      fmt::format_to(std::back_inserter(text), R"({}"{}": {})", first ? "" : ", ", index, address);
      first = false;
    }
    text += "}}";
    return std::move(*base::json::parse(text));
  }();
  return doc;
}

void BM_TypedTableRead(benchmark::State& state) {
  const base::json::Document& doc = document();
  for (auto _ : state) {
    base::Result<DramTable, base::json::ReadError> table = base::json::read<DramTable>(doc.root());
    if (!table || table->address_map.size() != kEntries) state.SkipWithError("the table did not read whole");
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_TypedTableRead)->Unit(benchmark::kMillisecond);

void BM_PlainReservedInserts(benchmark::State& state) {
  const auto& entries = pairs();
  for (auto _ : state) {
    npu_ir::TensorKeyedMap<uint64_t> map;
    map.reserve(entries.size());
    for (const auto& [index, address] : entries) map.insert_or_assign(npu_ir::TensorIndex{index}, address);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_PlainReservedInserts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
