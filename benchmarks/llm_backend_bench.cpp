// The generation backend on the host: parameter loading of a 256 MiB safetensors file (one f32
// tensor, written here) into a host buffer, and the unpaced mock's forward pass of a 128-row
// decode batch (logits of 32000 tokens) beside a plain loop doing the same writes (zero the
// logits, one 1.0 per row). benchmarks/llm_backend_baseline.py loads a file of the same size
// with safetensors.numpy.load_file. VELMORA_BENCH_QUICK=1 takes a 16 MiB file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/event.h"
#include "generator/backend/mock/mock_backend.h"
#include "generator/backend/param_loading.h"
#include "generator/tests/backend_fixtures.h"

namespace {

using namespace generator;

// The mock's pass and the plain loop both size their logits from these two, so a change here keeps
// the rows comparable: 128 * 32000 = 4096000 floats, or 16384000 bytes.
constexpr std::uint64_t kBatch = 128;
constexpr std::uint64_t kVocab = 32000;

// Shifting by 18 turns MiB into a count of 4-byte floats: 256 << 18 = 67108864 floats, 256 MiB.
// Only the exact value "1" picks the small size; unset or anything else gives the full one.
std::uint64_t file_floats() {
  const char* quick = std::getenv("VELMORA_BENCH_QUICK");
  return (quick != nullptr && std::string(quick) == "1" ? 16ull : 256ull) << 18;
}

void load_file(benchmark::State& state) {
  const base::testing::TempDir dir("velmora-param-bench");
  const std::uint64_t floats = file_floats();
  std::vector<float> values(floats);
  for (std::uint64_t i = 0; i < floats; ++i) values[i] = static_cast<float>(i % 1000);
  const std::string path = test::write_safetensors(dir, "w.safetensors", {{"w", "F32", {floats}, test::bytes_of(values)}});
  values = {};
  const std::vector<std::uint64_t> shape{floats};
  const std::optional<ParamValue> value = ParamValue{ParamFile{path}, "w", "w", {{0, floats}}};
  // Holds the addresses of shape and value, and the use below those of name and placed, so all
  // four stay declared outside the loop and outlive each load.
  const PlacedTensor placed{&shape, floats, &value, DType::F32, Device::cpu()};
  const std::string name = "w";
  base::async::Runtime runtime(1);
  for (auto _ : state) {
    // Sources and builders are made anew each time, so no iteration starts from a builder that an
    // earlier load filled.
    ParamSources sources;
    sources.insert(ParamSource{path, "w", value->placements}, {ParamUse{0, &name, &placed}});
    SprinterBuilders builders;
    builders.emplace(0, SprinterBuilder{});
    if (!base::async::block_on(runtime, load_parameters(sources, builders))) state.SkipWithError("the load failed");
    benchmark::DoNotOptimize(builders);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * floats * sizeof(float)));
}

// The slice cuts the allocation to its first len elements, so the result has the length asked for
// even where the allocation is larger.
sprinter::Buffer exact(DType dtype, std::uint64_t len) {
  return sprinter::Buffer::allocate(dtype, len, sprinter::Device::host())->slice(0, len);
}

void mock_forward(benchmark::State& state) {
  ::unsetenv(kMockEngineMetaPath.data());
  std::vector<Pipeline> pipelines;
  pipelines.push_back(test::decode_pipeline("toy", kBatch, 8, kVocab, test::kCard));
  const HfConfig hf = test::hf_config(1);
  const auto config = test::generator_config();
  MockBackend mock;
  auto backend = test::build_backend(mock, pipelines, hf, config);
  if (!backend) {
    state.SkipWithError(backend.error().display().c_str());
    return;
  }
  // The key repeats the arguments given to run_segment below; the two must agree, as the buffers
  // are sized from this segment's bindings.
  const PreparedSegment& segment = *backend->prepared->segments.at(SegmentKey{0, 0, test::kCardDevice});
  std::vector<sprinter::Buffer> inputs;
  for (const TensorBinding& binding : segment.tensors.inputs) inputs.push_back(exact(binding.dtype, binding.layout.min_len()));
  const std::vector<sprinter::Buffer> outputs{exact(DType::F32, kBatch * kVocab)};
  std::vector<std::uint64_t> samples(kBatch);
  for (std::uint64_t i = 0; i < kBatch; ++i) samples[i] = i + 1;
  const ForwardTracingMeta meta{false, samples, kBatch, std::nullopt, std::nullopt};
  // The runtime and buffers are made once, ahead of the loop, which leaves their set-up out of the
  // times.
  base::async::Runtime runtime(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        base::async::block_on(runtime, run_segment(backend->prepared, 0, 0, test::kCardDevice, inputs, outputs, meta)));
  }
}

// The writes of the mock's pass: the logits zeroed, one 1.0 per row.
void plain_writes(benchmark::State& state) {
  const sprinter::Buffer output = exact(DType::F32, kBatch * kVocab);
  for (auto _ : state) {
    // The view is taken inside the loop, so its cost counts as part of the baseline.
    auto view = output.try_write_host();
    std::span<std::byte> bytes = view->mutable_bytes();
    std::memset(bytes.data(), 0, bytes.size());
    auto* logits = reinterpret_cast<float*>(bytes.data());
    // Row 2, for example, writes element 2 * 32000 + 42 = 64042.
    for (std::uint64_t row = 0; row < kBatch; ++row) logits[row * kVocab + 42] = 1.0F;
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::log::set_max_level(base::log::LevelFilter::Warn);
  // Wall time is used because the default, the calling thread's CPU time, would miss work done on
  // other threads.
  benchmark::RegisterBenchmark("load_parameters/256MiB", load_file)->UseRealTime();
  benchmark::RegisterBenchmark("mock_forward/decode128x32000", mock_forward)->UseRealTime();
  benchmark::RegisterBenchmark("plain_writes/decode128x32000", plain_writes)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
