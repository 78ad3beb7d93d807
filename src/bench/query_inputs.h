// One query's inputs on the runtime path: its key (the ids of its works) and one buffer of
// random bytes per model input, whatever the element type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "bench/bench_stats.h"
#include "bench/loadgen.h"
#include "rt-common/rt_buffer.h"

namespace bench {

class QueryInputs {
 public:
  // One buffer of each size, in input order; the system's error when its random source fails.
  static base::Result<QueryInputs, base::Report> make(const WorkBatch& works, std::span<const uint64_t> input_sizes);

  const QueryKey& key() const { return key_; }
  // The buffers, handed out once; a second call stops the operation.
  std::vector<rt_common::RtBuffer> take_inputs();

 private:
  QueryInputs(QueryKey key, std::vector<rt_common::RtBuffer> inputs)
      : key_(std::move(key)), inputs_(std::move(inputs)) {}

  QueryKey key_;
  std::optional<std::vector<rt_common::RtBuffer>> inputs_;
};

}  // namespace bench
