#include "vod-izodo/parallel_chunks.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace vod_izodo {

namespace {

// A partitioner records the workers of its loop as the loop runs, so one loop at a time uses
// it: `busy` while a loop of this thread does.
struct LocalPartitioner {
  tbb::affinity_partitioner partitioner;
  bool busy = false;
};

thread_local LocalPartitioner t_local;

}  // namespace

void parallel_chunks(size_t begin, size_t end, size_t grain, base::FunctionRef<void(size_t, size_t)> body) {
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                    [&](const tbb::blocked_range<size_t>& chunk) { body(chunk.begin(), chunk.end()); });
}

void parallel_local_chunks(size_t begin, size_t end, size_t grain, base::FunctionRef<void(size_t, size_t)> body) {
  LocalPartitioner& local = t_local;
  if (local.busy) return parallel_chunks(begin, end, grain, body);
  struct Busy {
    bool& flag;
    explicit Busy(bool& f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
  } const busy(local.busy);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(begin, end, grain),
      [&](const tbb::blocked_range<size_t>& chunk) { body(chunk.begin(), chunk.end()); }, local.partitioner);
}

}  // namespace vod_izodo
