// Command batches on devices of the emulated platform, served by their workers: a write and
// a read of the same device memory (4 KiB: latency percentiles; 64 MiB: throughput) beside
// memcpy of the same bytes and plain pwrite/pread on the same DRAM file; the round trip of an
// empty program; and the processor time an open device costs while nothing happens (goal: near
// zero, the worker sleeps).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/async/task.h"
#include "device-runtime/commands.h"
#include "device-runtime/device/npu.h"
#include "hal2/testing/library_path.h"
#include "pert-ipc/insts.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace c = device_runtime::device_command;
using device_runtime::Commands;
using device_runtime::Npu;

constexpr uint64_t kAddress = 0x10'0000;
// Device npu0pe0 of an unfused mesh reaches its DRAM from this chip address on.
constexpr uint64_t kWindowBase = 0xC0'0000'0000;

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
fs::path emulator_dir() { return build_dir() / "platform/npu-emulator"; }

// An emulated tree with one device of each kind open on it: npu0pe0 through its device
// files, npu0pe1 through the native library.
class Platform {
 public:
  Platform() {
    char pattern[] = "/tmp/velmora-device-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // The devices stay open until the process ends; their tree goes with it.
    static fs::path tree;
    tree = root_;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(tree, ignored);
    });
    const std::string tool = (emulator_dir() / "velmora-emu-mkdev").string();
    const std::string root = root_.string();
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("--root"), const_cast<char*>(root.c_str()),
                    const_cast<char*>("--chips"),    const_cast<char*>("1"),      nullptr};
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) < 0 ||
        status != 0) {
      throw std::runtime_error("velmora-emu-mkdev failed");
    }
    ::setenv("VELMORA_DEVICE_ROOT", root.c_str(), 1);
    files_.emplace(spawn("npu0pe0", "morvanth"));
    library_.emplace(spawn("npu0pe1", "ziv"));
    dram_ = ::open((root_ / "mrvt/npu0dram").c_str(), O_RDWR | O_CLOEXEC);
  }

  const Npu& device(bool files) const { return files ? *files_ : *library_; }
  int dram() const { return dram_; }

 private:
  static Npu spawn(const char* name, const char* kind) {
    ::setenv("NPU_ARCH", kind, 1);
    const device_id::DeviceId id = *device_id::DeviceId::parse(name);
    auto npu = Npu::spawn(id, {id});
    if (!npu) throw std::runtime_error(fmt::format("{}", npu.error()));
    return std::move(*npu);
  }

  fs::path root_;
  std::optional<Npu> files_;
  std::optional<Npu> library_;
  int dram_ = -1;
};

const Platform& platform() {
  static const Platform* instance = new Platform;
  return *instance;
}

hal2::IoBuffer view(std::vector<std::byte>& bytes) {
  return hal2::IoBuffer({{bytes.data(), bytes.size()}}, {bytes.size()}, nullptr);
}

base::Result<void, device_runtime::DeviceError> run(const Npu& npu, Commands commands) {
  return base::async::block_on(base::async::shared_runtime(), npu.execute(std::move(commands)));
}

// Times each round of `body`; the median and the 99th percentile as counters.
template <class Body>
void timed_rounds(benchmark::State& state, Body body) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// arg 0: bytes, arg 1: 1 through the device files, 0 through the native library.
void BM_ExecuteWriteRead(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const Npu& npu = platform().device(state.range(1) == 1);
  std::vector<std::byte> out(size, std::byte{0x5a});
  std::vector<std::byte> in(size);
  timed_rounds(state, [&] {
    Commands commands;
    commands.push_back(c::Write{kAddress, view(out)});
    commands.push_back(c::Read{kAddress, view(in)});
    if (!run(npu, std::move(commands))) state.SkipWithError("the batch failed");
  });
  if (in != out) state.SkipWithError("read back other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * size));
}
BENCHMARK(BM_ExecuteWriteRead)
    ->Args({4096, 1})
    ->Args({4096, 0})
    ->Args({64 << 20, 1})
    ->Args({64 << 20, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Baseline: the same bytes copied to device memory and back by memcpy.
void BM_MemcpyBaseline(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<std::byte> out(size, std::byte{0x5a});
  std::vector<std::byte> device(size);
  std::vector<std::byte> in(size);
  timed_rounds(state, [&] {
    std::memcpy(device.data(), out.data(), size);
    benchmark::ClobberMemory();
    std::memcpy(in.data(), device.data(), size);
    benchmark::DoNotOptimize(in.data());
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * size));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(4096)->Arg(64 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: pwrite and pread of the same bytes at the same place of the DRAM file.
void BM_PwritePreadBaseline(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int dram = platform().dram();
  std::vector<std::byte> out(size, std::byte{0x5a});
  std::vector<std::byte> in(size);
  const auto offset = static_cast<off_t>(kWindowBase + kAddress);
  timed_rounds(state, [&] {
    if (::pwrite(dram, out.data(), size, offset) != static_cast<ssize_t>(size) ||
        ::pread(dram, in.data(), size, offset) != static_cast<ssize_t>(size)) {
      state.SkipWithError("short transfer");
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * size));
}
BENCHMARK(BM_PwritePreadBaseline)->Arg(4096)->Arg(64 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// arg 0: 1 through the device files, 0 through the native library.
void BM_EmptyProgramRoundTrip(benchmark::State& state) {
  const Npu& npu = platform().device(state.range(0) == 1);
  timed_rounds(state, [&] {
    Commands commands;
    commands.push_back(c::Execute{pert_ipc::Program{{}, pert_ipc::PertStmt()}});
    if (!run(npu, std::move(commands))) state.SkipWithError("the program failed");
  });
}
BENCHMARK(BM_EmptyProgramRoundTrip)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The processor time of the whole process over 2 s while both devices are open and idle,
// once the kernel's submission poller (which spins for 1 s after the last submission) has
// gone to sleep.
void BM_IdleDevicesCpu(benchmark::State& state) {
  platform();
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["cpu_ms_in_2s"] = process_cpu_ms() - before;
  }
}
BENCHMARK(BM_IdleDevicesCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The emulator's libraries of this build go on the library path (the benchmark runs itself
// again with it).
int main(int argc, char** argv) {
  if (!hal2::testing::put_on_library_path((emulator_dir() / "lib").string())) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
