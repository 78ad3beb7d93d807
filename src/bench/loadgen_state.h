// The state of one load generator run, behind the generator's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/async/channel.h"
#include "bench/loadgen.h"
#include "bench/loadgen_config.h"

namespace bench {

struct LoadgenState {
  std::vector<uint64_t> input_order;  // a permutation of 0 .. input_count - 1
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
