// The element-wise pool (vod_izodo::parallel_local_chunks) against a plain loop of threads on
// the same warm data: y = x + w over 2^20 and 2^24 f32 elements, on every core the process may
// run on, (1) through the pool with a body of the plain add, (2) through the route table's f32
// Add kernel (compute_binary: the walk, the runs, the pool), and (3) on plain threads that spin
// between loops and each add one equal part of the range (the calling thread part 0), the
// baseline. The gap between (1) and (3) is the pool's own cost; between (2) and (1), the kernel's
// around its loop. Bytes per second count x, w and y once.
// On one processor: the pool in an arena of four parts with every thread of the process narrowed
// to a single processor (as `taskset -a -p` leaves a running process, or a CPU quota smaller than
// the arena), beside the plain add on that processor, its baseline: what the pool's threads
// spin and wait on top of the one core's work.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <tbb/task_arena.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/debug.h"
#include "base/target_clones.h"
#include "npu-executor-common/elementwise/binary_kernels.h"
#include "vod-izodo/parallel_chunks.h"

namespace {

namespace nec = npu_executor_common;

size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1U, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

// The operands and the result of one size, the operands' values those of the other benchmarks.
struct Data {
  std::vector<float> x, w, y;
  explicit Data(size_t n) : x(n), w(n), y(n) {
    for (size_t i = 0; i < n; ++i) {
      x[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 256.0F;
      w[i] = static_cast<float>(i % 97) / 8.0F;
    }
  }
};

// The plain add of [first, last), vectorised by the compiler, for AVX2 too as the kernels are
// (the benchmarks' precompiled header carries the cheap vector cost model, which leaves it
// scalar).
#if defined(__GNUC__) && !defined(__clang__)
#define VL_BENCH_VECTORISED __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define VL_BENCH_VECTORISED
#endif
VL_BENCH_VECTORISED __attribute__((target("avx2"))) void add_range_avx2(const float* a, const float* b, float* out,
                                                                        ptrdiff_t n) {
  for (ptrdiff_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

VL_BENCH_VECTORISED void add_range_baseline(const float* a, const float* b, float* out, ptrdiff_t n) {
  for (ptrdiff_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void add_range(const float* x, const float* w, float* y, size_t first, size_t last) {
  const auto n = static_cast<ptrdiff_t>(last - first);
  if (base::processor_has_avx2()) return add_range_avx2(x + first, w + first, y + first, n);
  add_range_baseline(x + first, w + first, y + first, n);
}

// One turn of a thread waiting spinning.
inline void spin_turn() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

void set_rate(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 3 * sizeof(float)));
}

void BM_PoolAdd(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Data data(n);
  for (auto _ : state) {
    vod_izodo::parallel_local_chunks(0, n, size_t{1} << 16, [&](size_t first, size_t last) {
      add_range(data.x.data(), data.w.data(), data.y.data(), first, last);
    });
    benchmark::DoNotOptimize(data.y.data());
  }
  set_rate(state, n);
}

void BM_KernelAdd(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Data data(n);
  const npu_ir_common::ElementType f32(npu_ir_common::ElementKind::Float32);
  const base::NdLayout layout{{n}, {1}, 0};
  const auto x = nec::ElementView::over_bytes(f32, std::as_bytes(std::span(data.x)), layout).value();
  const auto w = nec::ElementView::over_bytes(f32, std::as_bytes(std::span(data.w)), layout).value();
  const auto y = nec::ElementViewMut::over_bytes(f32, std::as_writable_bytes(std::span(data.y)), layout).value();
  for (auto _ : state) {
    nec::compute_binary(nec::BinaryOp::Add, y, x, w).value();
    benchmark::DoNotOptimize(data.y.data());
  }
  set_rate(state, n);
}

// Threads that wait for the next loop spinning, each adding its part; the caller adds part 0
// and waits for the others.
void BM_PlainThreadsAdd(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Data data(n);
  const size_t parts = usable_cores();
  const size_t per_part = (n / parts + 63) / 64 * 64;
  const auto part = [&](size_t k) {
    const size_t first = std::min(n, k * per_part);
    add_range(data.x.data(), data.w.data(), data.y.data(), first, k + 1 == parts ? n : std::min(n, first + per_part));
  };
  std::atomic<uint64_t> loop{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t k = 1; k < parts; ++k) {
    threads.emplace_back([&, k] {
      for (uint64_t seen = 0;;) {
        uint64_t now = 0;
        while ((now = loop.load(std::memory_order_acquire)) == seen && !stop.load(std::memory_order_relaxed))
          spin_turn();
        if (now == seen) return;
        seen = now;
        part(k);
        done.fetch_add(1, std::memory_order_release);
      }
    });
  }
  for (auto _ : state) {
    done.store(0, std::memory_order_relaxed);
    loop.fetch_add(1, std::memory_order_release);
    part(0);
    while (done.load(std::memory_order_acquire) != parts - 1) spin_turn();
    benchmark::DoNotOptimize(data.y.data());
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  set_rate(state, n);
}

// Every thread of the process narrowed to the first processor it may run on, while this lives;
// then each thread back on the processors the calling thread had.
class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&was_);
    if (sched_getaffinity(0, sizeof(was_), &was_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &was_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    set_all(one);
  }
  ~OneProcessor() { set_all(was_); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  static void set_all(const cpu_set_t& set) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      (void)sched_setaffinity(static_cast<pid_t>(std::atoi(entry->d_name)), sizeof(set), &set);
    }
    closedir(tasks);
  }

  cpu_set_t was_;
};

void BM_PoolAddOnOneProcessor(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Data data(n);
  // The pool's threads start before the narrowing, as in a process that ran loops before.
  tbb::task_arena arena(4);
  const auto loop = [&] {
    arena.execute([&] {
      vod_izodo::parallel_local_chunks(0, n, size_t{1} << 16, [&](size_t first, size_t last) {
        add_range(data.x.data(), data.w.data(), data.y.data(), first, last);
      });
    });
  };
  loop();
  const OneProcessor narrowed;
  for (auto _ : state) {
    loop();
    benchmark::DoNotOptimize(data.y.data());
  }
  set_rate(state, n);
}

void BM_LoopAddOnOneProcessor(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Data data(n);
  const OneProcessor narrowed;
  for (auto _ : state) {
    add_range(data.x.data(), data.w.data(), data.y.data(), 0, n);
    benchmark::DoNotOptimize(data.y.data());
  }
  set_rate(state, n);
}

BENCHMARK(BM_PoolAdd)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KernelAdd)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainThreadsAdd)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PoolAddOnOneProcessor)->Arg(1 << 24)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoopAddOnOneProcessor)->Arg(1 << 24)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
