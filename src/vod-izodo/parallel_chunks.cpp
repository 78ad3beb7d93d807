#include "vod-izodo/parallel_chunks.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace vod_izodo {

void parallel_chunks(size_t begin, size_t end, size_t grain, base::FunctionRef<void(size_t, size_t)> body) {
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                    [&](const tbb::blocked_range<size_t>& chunk) { body(chunk.begin(), chunk.end()); });
}

}  // namespace vod_izodo
