#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "vod-izodo/block_copy.h"
#include "vod-izodo/parallel_chunks.h"

namespace vod_izodo {
namespace {

using ChunkLoop = void (*)(size_t, size_t, size_t, base::FunctionRef<void(size_t, size_t)>);

// Every item of the range is handed out exactly once, whatever the number of threads, by both
// loops, the kept-affinity one also on ranges other than its last (in turn, so that one range's
// affinities meet another's) and with a grain far above a part's eighth, its step; an empty
// range calls nothing.
TEST(ParallelChunks, CoverTheRangeOnce) {
  struct Case {
    size_t begin, end, grain;
  };
  for (const bool local : {false, true}) {
    const ChunkLoop loop = local ? parallel_local_chunks : parallel_chunks;
    for (const int round : {0, 1}) {
      for (const Case c : {Case{0, 0, 1}, Case{5, 5, 4}, Case{0, 1, 64}, Case{3, 1003, 7}, Case{0, 100000, 256},
                           Case{3, 300007, 100000}}) {
        for (const int threads : {1, 4}) {
          SCOPED_TRACE(::testing::Message() << (local ? "local " : "") << "[" << c.begin << ", " << c.end << ") grain "
                                            << c.grain << ", " << threads << " threads, round " << round);
          std::vector<std::atomic<int>> visits(c.end);
          std::atomic<size_t> calls = 0;
          tbb::task_arena(threads).execute([&] {
            loop(c.begin, c.end, c.grain, [&](size_t first, size_t last) {
              ++calls;
              for (size_t i = first; i < last; ++i) ++visits[i];
            });
          });
          for (size_t i = 0; i < c.end; ++i) EXPECT_EQ(visits[i].load(), i >= c.begin ? 1 : 0) << i;
          EXPECT_EQ(calls.load() == 0, c.begin == c.end);
        }
      }
    }
  }
}

// A range whose parts hold more items than a part's cursors count in halves of a word (2^34
// items over four threads) is still handed out exactly once, in runs of several items.
TEST(ParallelChunks, LocalLoopsCoverRangesOfMoreItemsThanAHalfWordCounts) {
  constexpr size_t kBegin = 5;
  constexpr size_t kEnd = (size_t{1} << 34) + 3;
  std::mutex lock;
  std::vector<std::pair<size_t, size_t>> steps;
  tbb::task_arena(4).execute([&] {
    parallel_local_chunks(kBegin, kEnd, size_t{1} << 29, [&](size_t first, size_t last) {
      const std::lock_guard guard(lock);
      steps.emplace_back(first, last);
    });
  });
  std::sort(steps.begin(), steps.end());
  size_t next = kBegin;
  for (const auto& [first, last] : steps) {
    ASSERT_EQ(first, next);
    ASSERT_LT(first, last);
    next = last;
  }
  EXPECT_EQ(next, kEnd);
}

// A body of the kept-affinity loop that runs one itself, on whichever thread: each inner loop
// covers its range once, and so does the outer one.
TEST(ParallelChunks, LocalLoopsInsideLocalLoopsCoverTheirRanges) {
  constexpr size_t kOuter = 64;
  constexpr size_t kInner = 5000;
  std::vector<std::atomic<int>> visits(kOuter * kInner);
  tbb::task_arena(4).execute([&] {
    for (int round = 0; round < 3; ++round) {
      parallel_local_chunks(0, kOuter, 1, [&](size_t first, size_t last) {
        for (size_t row = first; row < last; ++row) {
          parallel_local_chunks(0, kInner, 100, [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) ++visits[row * kInner + i];
          });
        }
      });
    }
  });
  for (size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 3) << i;
}

// The kept-affinity loop's own threads, asleep after a pause between loops: they wake and take
// part (the calling thread's first step waits until another thread has run one), run every step
// under the calling thread's floating-point controls, and a body's failure reaches the caller,
// after which the next loop still covers its range.
TEST(ParallelChunks, LocalLoopsWakeTheirThreadsUnderTheCallersControlsAndCarryAFailure) {
  constexpr size_t kItems = 4096;
  tbb::task_arena(4).execute([&] {
    for (int round = 0; round < 3; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
#if defined(__x86_64__)
      // Round toward zero and flush subnormal results, as a library might have left them.
      const unsigned saved = _mm_getcsr();
      const unsigned controls = (saved & ~0x6000U) | 0x6000U | 0x8000U;
      _mm_setcsr(controls);
#endif
      const auto caller = std::this_thread::get_id();
      std::atomic<bool> helped = false;
      bool waited = false;
      std::mutex lock;
      std::set<unsigned> seen_controls;
      std::vector<std::atomic<int>> visits(kItems);
      parallel_local_chunks(0, kItems, 64, [&](size_t first, size_t last) {
        if (std::this_thread::get_id() != caller) {
          helped = true;
        } else if (!waited) {
          waited = true;
          for (int wait = 0; !helped && wait < 10000; ++wait) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }
#if defined(__x86_64__)
        const std::lock_guard guard(lock);
        seen_controls.insert(_mm_getcsr() & ~0x3FU);
#endif
        for (size_t i = first; i < last; ++i) ++visits[i];
      });
#if defined(__x86_64__)
      _mm_setcsr(saved);
      EXPECT_EQ(seen_controls, std::set<unsigned>{controls & ~0x3FU}) << "round " << round;
#endif
      EXPECT_TRUE(helped) << "round " << round;
      for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(visits[i].load(), 1) << i << ", round " << round;
    }
    EXPECT_THROW(parallel_local_chunks(0, kItems, 64,
                                       [&](size_t first, size_t last) {
                                         if (first <= 3000 && 3000 < last) throw std::runtime_error("step of 3000");
                                       }),
                 std::runtime_error);
    std::atomic<size_t> covered = 0;
    parallel_local_chunks(0, kItems, 64, [&](size_t first, size_t last) { covered += last - first; });
    EXPECT_EQ(covered.load(), kItems);
  });
}

// The kept-affinity loop returns only once the steps of every thread have run: the calling
// thread's own steps are quick, the others' slow, and each step counts its items after its wait.
TEST(ParallelChunks, LocalLoopsEndAfterTheLastStepOfEveryThread) {
  constexpr size_t kItems = 40000;
  tbb::task_arena(4).execute([&] {
    for (int round = 0; round < 20; ++round) {
      const auto caller = std::this_thread::get_id();
      std::vector<std::atomic<int>> visits(kItems);
      std::atomic<size_t> slow_steps = 0;
      parallel_local_chunks(0, kItems, 1000, [&](size_t first, size_t last) {
        if (std::this_thread::get_id() != caller) {
          ++slow_steps;
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        for (size_t i = first; i < last; ++i) ++visits[i];
      });
      const size_t covered =
          static_cast<size_t>(std::count_if(visits.begin(), visits.end(), [](const auto& v) { return v.load() == 1; }));
      ASSERT_EQ(covered, kItems) << "round " << round << ", " << slow_steps.load() << " slow steps";
    }
  });
}

// Kept-affinity loops back to back, each too short for the others to enter before the caller
// has taken every step and closed it, of two, three and four parts in turn: the threads that come
// late stay out of the closed loops (and those that a loop has no part for, out of it) while the
// next ones open, and every loop has covered its range once when it returns. A late thread let
// into a closed loop would take steps of the next one, which its caller does not wait for, or
// keep the caller of a later loop waiting for it.
TEST(ParallelChunks, LocalLoopsBackToBackEndWhileLateThreadsStayOut) {
  constexpr int kRounds = 200000;
  std::array<std::atomic<int>, 4> visits{};
  tbb::task_arena(4).execute([&] {
    for (int round = 0; round < kRounds; ++round) {
      const size_t items = 2 + static_cast<size_t>(round % 3);
      parallel_local_chunks(0, items, 1, [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) visits[i].fetch_add(1, std::memory_order_relaxed);
      });
      for (size_t i = 0; i < visits.size(); ++i) {
        ASSERT_EQ(visits[i].exchange(0, std::memory_order_relaxed), i < items ? 1 : 0) << i << ", round " << round;
      }
    }
  });
}

// Two threads running kept-affinity loops at once (one of them does without the pool's threads)
// each cover their own range once.
TEST(ParallelChunks, LocalLoopsOfTwoThreadsAtOnceCoverTheirRanges) {
  constexpr size_t kItems = 20000;
  std::vector<std::atomic<int>> visits(2 * kItems);
  const auto run = [&](size_t offset) {
    tbb::task_arena(3).execute([&] {
      for (int round = 0; round < 200; ++round) {
        parallel_local_chunks(offset, offset + kItems, 100, [&](size_t first, size_t last) {
          for (size_t i = first; i < last; ++i) ++visits[i];
        });
      }
    });
  };
  std::thread other(run, kItems);
  run(0);
  other.join();
  for (size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 200) << i;
}

// The copy in blocks gives the source's bytes at every size: none, below the parallel size, and
// above it with a last block shorter than the others.
TEST(BlockCopy, CopiesEveryByte) {
  for (const size_t bytes : {size_t{0}, size_t{1}, size_t{4099}, (size_t{9} << 20) + 7}) {
    SCOPED_TRACE(bytes);
    std::vector<uint8_t> source(bytes);
    for (size_t i = 0; i < bytes; ++i) source[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    std::vector<uint8_t> target(bytes + 1, 0xA5);
    tbb::task_arena(4).execute([&] { copy_bytes(target.data(), source.data(), bytes); });
    EXPECT_TRUE(std::equal(source.begin(), source.end(), target.begin()));
    EXPECT_EQ(target[bytes], 0xA5);
  }
}

}  // namespace
}  // namespace vod_izodo
