// The load generator: on a thread of its own it hands out batches of works on a channel that
// holds one batch, and counts the acknowledgements its consumers send back on an unbounded
// channel, pacing itself by its WorkloadConfig until its ExperimentConfig says the experiment
// has ended. Then it waits for every outstanding work, closes both channels (which ends the
// consumers' loops) and returns a summary text.
//
// After each hand-over (and each WaitForAck step) the generator awaits one acknowledgement
// message before it decides again, so with NoLimit exactly one batch is outstanding at a time.
//
// Consumers hold copies of the Loadgen handle: every copy shares the one receiving end of the
// work channel (each batch goes to exactly one consumer) and is a sending end of the
// acknowledgement channel. serve_queries() is the consumer loop over a QueryBackend.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/channel.h"
#include "base/async/detail/asio_fwd.h"
#include "base/async/mutex.h"
#include "base/report.h"
#include "base/result.h"
#include "bench/loadgen_config.h"

namespace bench {

struct Work {
  uint64_t id = 0;           // 0, 1, 2, ... in order of hand-out
  uint64_t input_index = 0;  // a position in the shuffled cycle over the inputs
};

struct WorkAck {
  uint64_t id = 0;
  bool ok = true;
};

using WorkBatch = std::vector<Work>;
using AckMessage = std::vector<WorkAck>;

struct LoadgenState;

class Loadgen {
 public:
  // An input count or batch size that is absent or 0 counts as 1.
  Loadgen(ExperimentConfig experiment, WorkloadConfig workload, std::optional<uint64_t> input_count,
          std::optional<uint64_t> batch_size, std::shared_ptr<std::atomic<bool>> running);

  // Runs the generator on a new thread with a single-threaded task runtime; the future gives
  // its summary text or its error. A fault that stops it (a Panic, a failed allocation)
  // closes both channels first and is rethrown by the future. A state runs once.
  std::future<base::Result<std::string, base::Report>> spawn() const;

  // The next batch; none once the generator closed the channel and it is empty.
  base::async::Task<std::optional<WorkBatch>> recv_works() const;
  // Acknowledges works; never waits, fails with "sending into a closed channel" after the
  // generator closed the channel.
  base::Result<void, base::Report> complete(AckMessage acks) const;

  // The generator's summary: "Summary of workload generator:" with both configurations and
  // the status text.
  static std::string summary_text(const LoadgenState& state);

 private:
  using WorkChannel = std::pair<base::async::Sender<WorkBatch>, base::async::Receiver<WorkBatch>>;
  using AckChannel = std::pair<base::async::UnboundedSender<AckMessage>, base::async::Receiver<AckMessage>>;
  Loadgen(WorkChannel work, AckChannel acks);

  std::shared_ptr<base::async::Receiver<WorkBatch>> work_rx_;
  base::async::UnboundedSender<AckMessage> ack_tx_;
  std::shared_ptr<base::async::Mutex<LoadgenState>> state_;
};

// What a consumer runs for one batch: true when the query succeeded.
class QueryBackend {
 public:
  virtual ~QueryBackend() = default;
  virtual base::async::Task<bool> run_query(const WorkBatch& batch) = 0;
};

// Receives batches until the generator closes its channel, runs each on the backend and
// acknowledges all its works in one message with the query's outcome.
base::async::Task<base::Result<void, base::Report>> serve_queries(Loadgen loadgen, QueryBackend& backend);

}  // namespace bench
