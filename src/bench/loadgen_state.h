// The state of one load generator run, behind the generator's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/async/channel.h"
#include "bench/loadgen.h"
#include "bench/loadgen_config.h"

namespace bench {

// A uniformly shuffled permutation of 0 .. count - 1 (a count of 0 counts as 1), drawn from
// the front as its positions are first asked for: Fisher-Yates step i fixes position i. The
// count comes from the caller (a benchmark's min_query_count), so that memory grows with the
// positions reached, never with the count itself.
class InputOrder {
 public:
  InputOrder() = default;
  explicit InputOrder(uint64_t count) : count_(count == 0 ? 1 : count) {}

  uint64_t count() const noexcept { return count_; }
  // The index at `position` (below count()); every position before it is drawn first.
  uint64_t at(uint64_t position);

 private:
  // The value position `at` (not yet fixed) holds after the steps so far.
  uint64_t held(uint64_t at) const;

  uint64_t count_ = 1;
  std::vector<uint64_t> drawn_;                                // positions 0 .. drawn_.size() - 1
  boost::unordered_flat_map<uint64_t, uint64_t> displaced_;  // later positions swapped into
};

struct LoadgenState {
  InputOrder input_order;
  ExperimentConfig experiment;
  LoadgenStatus status;
  WorkloadConfig workload_config;
  std::optional<base::async::Sender<WorkBatch>> work_tx;  // none once closed
  base::async::Receiver<AckMessage> ack_rx;
  uint64_t works_per_batch = 1;

  // The next batch of works_per_batch new ids, counted as submitted and outstanding.
  WorkBatch generate_works();
  // Counts every acknowledged work; an id that is not outstanding stops the run.
  void apply_acks(const AckMessage& acks);
  // Closes the work channel, then the acknowledgement channel.
  void close_channels();
};

}  // namespace bench
