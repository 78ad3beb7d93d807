#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vod-izodo/block_copy.h"
#include "vod-izodo/parallel_chunks.h"

namespace vod_izodo {
namespace {

using ChunkLoop = void (*)(size_t, size_t, size_t, base::FunctionRef<void(size_t, size_t)>);

// Every item of the range is handed out exactly once, whatever the number of threads, by both
// loops, the kept-affinity one also on ranges other than its last (in turn, so that one range's
// affinities meet another's); an empty range calls nothing.
TEST(ParallelChunks, CoverTheRangeOnce) {
  struct Case {
    size_t begin, end, grain;
  };
  for (const bool local : {false, true}) {
    const ChunkLoop loop = local ? parallel_local_chunks : parallel_chunks;
    for (const int round : {0, 1}) {
      for (const Case c : {Case{0, 0, 1}, Case{5, 5, 4}, Case{0, 1, 64}, Case{3, 1003, 7}, Case{0, 100000, 256}}) {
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
