// The process-wide configuration and the SRAM address split are called per address by the
// DMA emulation. Baselines in the same run: a plain load of a global, and the split done with
// plain division by spans held in globals.
// Loading a configuration file of 80,000 keys (1.1 MB), beside yaml-cpp's parse of the same
// text: the load parses with yaml-cpp too, so the two should stay within a small factor.
#include <benchmark/benchmark.h>

#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "npu-config/config.h"
#include "npu-config/global_config.h"
#include "npu-config/locations.h"
#include "npu-config/scoped_config_override.h"

namespace {

using npu_config::Config;
using npu_config::SramLocation;

Config g_plain_config;
const Config* g_plain_pointer = &g_plain_config;

// The spans of the default document, as globals the compiler cannot fold.
int64_t g_chip_span = 0x80000000;
int64_t g_cluster_span = 0x80000000;
int64_t g_pe_span = 0x10000000;
int64_t g_network_span = 0x8000000;
int64_t g_slice_span = 0x400000;

std::vector<int64_t> addresses() {
  std::mt19937_64 random(1);
  std::vector<int64_t> out(1024);
  for (int64_t& address : out) address = static_cast<int64_t>(random() % (uint64_t{1} << 36));
  return out;
}

void BM_PlainGlobalLoad(benchmark::State& state) {
  for (auto _ : state) {
    const Config* config = g_plain_pointer;
    benchmark::DoNotOptimize(config->num_slices);
  }
}
BENCHMARK(BM_PlainGlobalLoad);

void BM_GlobalConfig(benchmark::State& state) {
  npu_config::global_config();
  for (auto _ : state) benchmark::DoNotOptimize(npu_config::global_config().num_slices);
}
BENCHMARK(BM_GlobalConfig);

void BM_PlainDivisionSplit(benchmark::State& state) {
  const std::vector<int64_t> input = addresses();
  size_t i = 0;
  for (auto _ : state) {
    int64_t address = input[i++ & 1023];
    SramLocation location;
    location.chip = address / g_chip_span;
    address %= g_chip_span;
    location.cluster = address / g_cluster_span;
    address %= g_cluster_span;
    location.pe = address / g_pe_span;
    address %= g_pe_span;
    location.dmn = address / g_network_span;
    address %= g_network_span;
    location.slice = address / g_slice_span;
    location.inslice = address % g_slice_span;
    benchmark::DoNotOptimize(location);
  }
}
BENCHMARK(BM_PlainDivisionSplit);

void BM_SramFromAddress(benchmark::State& state) {
  const std::vector<int64_t> input = addresses();
  npu_config::global_config();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SramLocation::from_address(input[i++ & 1023]));
}
BENCHMARK(BM_SramFromAddress);

// Spans that are no powers of two take the division path.
void BM_SramFromAddressOddSpans(benchmark::State& state) {
  Config odd = npu_config::global_config();
  odd.size_sram_slice_address_space = 3000017;
  const npu_config::testing::ScopedConfigOverride override_config(odd);
  const std::vector<int64_t> input = addresses();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SramLocation::from_address(input[i++ & 1023]));
}
BENCHMARK(BM_SramFromAddressOddSpans);

void BM_DramFromAddress(benchmark::State& state) {
  const std::vector<int64_t> input = addresses();
  npu_config::global_config();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(npu_config::DramLocation::from_address(input[i++ & 1023]));
}
BENCHMARK(BM_DramFromAddress);

// A configuration file whose keys are a few known fields and 80,000 unknown ones.
class ManyKeysFile {
 public:
  ManyKeysFile() {
    text_ = "version: [1, 0, 0]\nnum_slices: 64\n";
    for (int i = 0; i < 80'000; ++i) text_ += "unknown_key_" + std::to_string(i) + ": 1\n";
    char path[] = "/tmp/velmora_config_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
    std::ofstream(path_) << text_;
  }
  ManyKeysFile(const ManyKeysFile&) = delete;
  ManyKeysFile& operator=(const ManyKeysFile&) = delete;
  ~ManyKeysFile() { std::remove(path_.c_str()); }

  const std::string& text() const { return text_; }
  const std::string& path() const { return path_; }

 private:
  std::string text_;
  std::string path_;
};

void BM_YamlCppParseManyKeys(benchmark::State& state) {
  const ManyKeysFile file;
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(file.text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.text().size()));
}
BENCHMARK(BM_YamlCppParseManyKeys)->Unit(benchmark::kMillisecond);

void BM_LoadFileManyKeys(benchmark::State& state) {
  const ManyKeysFile file;
  for (auto _ : state) {
    auto config = Config::load(file.path());
    if (!config) state.SkipWithError(config.error().long_form().c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.text().size()));
}
BENCHMARK(BM_LoadFileManyKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
