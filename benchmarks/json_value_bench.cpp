// Parsing an IR document dominated by byte buffers (~100 MB of EDF-like JSON with tensors of
// a few MB each) into the value tree, beside a Boost.JSON DOM parse of the same text.
// Figures: throughput (bytes_per_second), the memory each result holds (held_MB) and the
// peak of resident memory during one parse (peak_MB, the text itself not counted); the tree
// keeps byte arrays compact, the DOM spends a full value on every element.
// The lookup cases show where scanning an object's names meets its hashed index; the names
// cases parse an object of 65,536 names crafted to share one unseeded hash beside one of
// ordinary names (x_ordinary: the crafted parse's time over the ordinary one's).
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <malloc.h>

#include <chrono>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/testing/colliding_names.h"
#include "memory_support.h"

namespace {

using bench_support::peak_mb;

constexpr std::size_t kDocumentBytes = 100'000'000;

struct Quantization {
  std::vector<double> scale;
  std::vector<std::int64_t> zero_point;
};
VL_RECORD(Quantization, "Quantization", scale, zero_point)

struct Tensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::string dtype;
  Quantization quantization;
  std::vector<std::uint8_t> buffer;
};
VL_RECORD(Tensor, "Tensor", name, shape, dtype, quantization, buffer)

struct Graph {
  std::map<std::uint64_t, Tensor> tensors;
};
VL_RECORD(Graph, "Graph", tensors)

struct Cpu {
  Graph graph;
};
VL_RECORD(Cpu, "Cpu", graph)

struct Dma {};
VL_RECORD(Dma, "Dma")

using Node = std::variant<Cpu, Dma>;

struct EdfGraph {
  std::vector<Node> nodes;
};
VL_RECORD(EdfGraph, "EdfGraph", nodes)

struct Edf {
  EdfGraph edf;
};
VL_TUPLE_RECORD(Edf, "Edf", edf)

using Level = std::variant<Edf>;

// {"Edf": {"nodes": [{"Cpu": {"graph": {"tensors": {"0": {.., "buffer": [..]}, ..}}}}, "Dma", ..]}}
std::string make_document() {
  std::vector<std::string> byte_texts;
  for (int byte = 0; byte < 256; ++byte) byte_texts.push_back(std::to_string(byte));
  std::mt19937_64 random(7);
  std::string text;
  text.reserve(kDocumentBytes + (8 << 20));
  text += R"({"Edf": {"nodes": [)";
  for (int node = 0; text.size() < kDocumentBytes; ++node) {
    if (node > 0) text += ", ";
    if (node % 3 == 2) {
      text += R"("Dma")";
      continue;
    }
    text += R"({"Cpu": {"graph": {"tensors": {)";
    for (int tensor = 0; tensor < 4 && text.size() < kDocumentBytes; ++tensor) {
      const std::size_t length = (2 << 20) + random() % (2 << 20);
      text += fmt::format(R"({}"{}": {{"name": "node{}/tensor{}", "shape": [1, {}, 1024, 1], "dtype": "I8",)"
                          R"( "quantization": {{"scale": [0.0125], "zero_point": [-3]}}, "buffer": [)",
                          tensor ? ", " : "", tensor, node, tensor, length / 1024);
      for (std::size_t i = 0; i < length; ++i) {
        if (i) text += ',';
        text += byte_texts[random() % 256];
      }
      text += "]}";
    }
    text += "}}}}";
  }
  text += "]}}";
  return text;
}

const std::string& document() {
  static const std::string text = make_document();
  return text;
}

class CountingResource final : public boost::json::memory_resource {
 public:
  std::size_t held() const { return held_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    held_ += bytes;
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override {
    held_ -= bytes;
    ::operator delete(pointer, bytes, std::align_val_t(alignment));
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t held_ = 0;
};

// Bytes in use on the heap.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void set_figures(benchmark::State& state, std::size_t held, double peak) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
  state.counters["held_MB"] = static_cast<double>(held) / 1e6;
  state.counters["peak_MB"] = peak;
}

void BM_ValueTree(benchmark::State& state) {
  const std::string& text = document();
  std::size_t held = 0;
  for (auto _ : state) {
    base::Result<base::json::Document, base::json::ParseError> doc = base::json::parse(text);
    if (!doc) state.SkipWithError(base::json::to_string(doc.error()).c_str());
    held = doc->allocated_bytes();
    benchmark::DoNotOptimize(doc->root());
  }
  set_figures(state, held, peak_mb([&] { benchmark::DoNotOptimize(base::json::parse(text)); }));
}
BENCHMARK(BM_ValueTree)->Unit(benchmark::kMillisecond);

// Boost.JSON's fastest setting: the whole DOM in one monotonic arena.
void BM_BoostDomMonotonic(benchmark::State& state) {
  const std::string& text = document();
  std::size_t held = 0;
  const auto parse = [&] {
    CountingResource counting;
    boost::json::monotonic_resource arena(1024, &counting);
    boost::json::value dom = boost::json::parse(text, &arena);
    held = counting.held();
    benchmark::DoNotOptimize(dom);
  };
  for (auto _ : state) parse();
  set_figures(state, held, peak_mb(parse));
}
BENCHMARK(BM_BoostDomMonotonic)->Unit(benchmark::kMillisecond);

// Boost.JSON with every container allocated on its own from the heap.
void BM_BoostDomHeap(benchmark::State& state) {
  const std::string& text = document();
  std::size_t held = 0;
  const auto parse = [&] {
    CountingResource counting;
    boost::json::value dom = boost::json::parse(text, &counting);
    held = counting.held();
    benchmark::DoNotOptimize(dom);
  };
  for (auto _ : state) parse();
  set_figures(state, held, peak_mb(parse));
}
BENCHMARK(BM_BoostDomHeap)->Unit(benchmark::kMillisecond);

// Parsing and reading the typed records, byte buffers included; held_MB is what the records
// hold once the tree is gone.
void BM_ValueTreeAndRecords(benchmark::State& state) {
  const std::string& text = document();
  const auto parse_and_read = [&] {
    base::Result<base::json::Document, base::json::ParseError> doc = base::json::parse(text);
    base::Result<Level, base::json::ReadError> level = base::json::read<Level>(doc->root());
    if (!level) state.SkipWithError(base::json::to_string(level.error()).c_str());
    return level;
  };
  for (auto _ : state) benchmark::DoNotOptimize(parse_and_read());
  const std::size_t before = heap_in_use();
  std::size_t held = 0;
  const double peak = peak_mb([&] {
    const auto level = parse_and_read();
    held = heap_in_use() - before;
  });
  set_figures(state, held, peak);
}
BENCHMARK(BM_ValueTreeAndRecords)->Unit(benchmark::kMillisecond);

// Looking up every member of an object of n members by name, with names like the IR's.
void BM_ObjectLookup(benchmark::State& state) {
  static constexpr std::string_view kNames[] = {"name",    "shape",  "dtype",      "buffer",   "quantization", "inputs",
                                                "outputs", "kind",   "attributes", "id",       "strides",      "offset",
                                                "size",    "layout", "tensors",    "operators"};
  const auto members = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    names.push_back(fmt::format("{}{}", kNames[i % std::size(kNames)], i / std::size(kNames)));
    text += fmt::format(R"({}"{}": {})", i ? ", " : "", names.back(), i);
  }
  text += "}";
  const base::json::Document doc = std::move(*base::json::parse(text));
  const base::json::Object object = doc.root().as_object();
  for (auto _ : state) {
    for (const std::string& name : names) benchmark::DoNotOptimize(object.find(name));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * members));
}
BENCHMARK(BM_ObjectLookup)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->Arg(12)->Arg(16)->Arg(32);

// An object of 65,536 names, ordinary ones or ones crafted to collide under an unseeded hash.
std::string names_document(bool crafted) {
  constexpr std::size_t kNames = 65'536;
  std::vector<std::string> names;
  if (crafted) {
    names = base::testing::colliding_names(kNames);
  } else {
    for (std::size_t i = 0; i < kNames; ++i) names.push_back(fmt::format("tensor_{:09}", i));
  }
  std::string text = "{";
  for (std::size_t i = 0; i < names.size(); ++i) text += fmt::format(R"({}"{}": {})", i ? ", " : "", names[i], i);
  return text + "}";
}

void BM_ObjectNames(benchmark::State& state) {
  const bool crafted = state.range(0) != 0;
  static const std::string ordinary = names_document(false);
  const std::string text = crafted ? names_document(true) : ordinary;
  for (auto _ : state) benchmark::DoNotOptimize(base::json::parse(text));
  state.SetLabel(crafted ? "crafted" : "ordinary");
  if (!crafted) return;
  const auto seconds = [](const std::string& json) {
    constexpr int kRounds = 5;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(base::json::parse(json));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  state.counters["x_ordinary"] = seconds(text) / seconds(ordinary);
}
BENCHMARK(BM_ObjectNames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
