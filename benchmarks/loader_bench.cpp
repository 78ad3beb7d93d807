// Loading a generated model of about 100 MB (80 MB of buffer table, 20 MB of JSON whose bulk
// is byte arrays) from memory, beside a plain parse of the same JSON text into the value tree
// and a memcpy of the whole file. The model comes from the fixture writer (tools/ir_fixtures),
// run once per process. Figures: throughput over each row's input (the file for the load and
// the copy, the JSON text for the parse); file_MB; peak_MB, the resident peak during one run
// with the file counted (it stays resident throughout); x_file, that peak over the file size.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "base/json_parse.h"
#include "memory_support.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir/loader/readable_buffer.h"
#include "npu-ir/loader/velmora_ir.h"

namespace {

using npu_ir_common::IrBuffer;

// build/release/benchmarks/loader_bench -> the source tree.
std::filesystem::path source_root() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
}

// The model, or an empty buffer when the writer failed.
const IrBuffer& model() {
  static const IrBuffer file = [] {
    const std::filesystem::path root = source_root();
    const std::filesystem::path venv = root / ".venv/bin/python";
    const std::string python = std::filesystem::exists(venv) ? venv.string() : "python3";
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("velmora-loader-bench-{}.ir", ::getpid());
    const std::string command =
        fmt::format("'{}' '{}' large '{}'", python, (root / "tools/ir_fixtures").string(), path.string());
    if (std::system(command.c_str()) != 0) return IrBuffer();
    auto read = npu_ir::ReadableBuffer::read_file(path);
    std::filesystem::remove(path);
    return read ? *read : IrBuffer();
  }();
  return file;
}

std::string_view document_text(const IrBuffer& file) {
  uint64_t length = 0;
  std::memcpy(&length, file.as_slice().data(), sizeof length);
  return {reinterpret_cast<const char*>(file.as_slice().data()) + sizeof length, length};
}

template <class F>
void run(benchmark::State& state, std::size_t input_bytes, F&& work) {
  const IrBuffer& file = model();
  if (file.as_slice().empty()) {
    state.SkipWithError("the fixture writer did not write the model");
    return;
  }
  for (auto _ : state) work();
  const double file_mb = static_cast<double>(file.as_slice().size()) / 1e6;
  const double peak = file_mb + bench_support::peak_mb(work);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input_bytes));
  state.counters["file_MB"] = file_mb;
  state.counters["peak_MB"] = peak;
  state.counters["x_file"] = peak / file_mb;
}

void BM_LoadModel(benchmark::State& state) {
  run(state, model().as_slice().size(), [&] {
    auto ir = npu_ir::VelmoraIr::load(model());
    if (!ir) state.SkipWithError(ir.error().message().c_str());
    benchmark::DoNotOptimize(ir);
  });
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond);

void BM_ParseJsonOfTheModel(benchmark::State& state) {
  const std::string_view text = document_text(model());
  run(state, text.size(), [&] { benchmark::DoNotOptimize(base::json::parse(text)); });
}
BENCHMARK(BM_ParseJsonOfTheModel)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheModel(benchmark::State& state) {
  const std::size_t size = model().as_slice().size();
  run(state, size, [&] {
    const std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), model().as_slice().data(), size);
    benchmark::DoNotOptimize(copy.get());
  });
}
BENCHMARK(BM_MemcpyOfTheModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
