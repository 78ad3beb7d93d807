// The statistics of one benchmark run: the inference phase's clock, the time wasted inside it
// on work that is not inference, the completed queries, a failure flag and, after the run,
// the elapsed time of every measured query. The counters have a lock each, so measuring
// threads update them concurrently; the elapsed times are filled once, after the run.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_workload.h"

namespace bench {

// The timing of one thing: running since an instant, or ended with its duration.
class ElapsedTime {
 public:
  static ElapsedTime start() { return ElapsedTime(Clock::now()); }
  static ElapsedTime started_at(Instant instant) { return ElapsedTime(instant); }

  // Ends the clock with the time since its start (zero when `now` is earlier) and returns it;
  // a second end stops with "ElapsedTime::end() is called twice".
  Duration end(Instant now = Clock::now());
  bool is_ended() const { return ended_; }
  // The whole microseconds of an ended clock; before end() it stops.
  uint64_t as_micros() const;
  // The duration of an ended clock (zero before).
  Duration duration() const { return duration_; }

 private:
  explicit ElapsedTime(Instant instant) : start_(instant) {}

  Instant start_;
  Duration duration_{};
  bool ended_ = false;
};

// A query's key: the ids of its works.
using QueryKey = std::vector<uint64_t>;
// (query key, instant) pairs as the measuring code collects them.
using InstantList = std::vector<std::pair<QueryKey, Instant>>;

struct QueryKeyHash {
  size_t operator()(const QueryKey& key) const noexcept;
};

class BenchStats {
 public:
  // The inference clock runs from creation; the batch size is 1 when absent.
  BenchStats(BenchWorkload workload, std::optional<uint64_t> batch_size);

  BenchWorkload workload() const { return workload_; }
  uint64_t batch_size() const { return batch_size_; }

  void start_inference_phase(Instant now = Clock::now());
  void end_inference_phase(Instant now = Clock::now());
  void add_wasted_time(Duration duration);
  void add_completed_request();
  void mark_failure();

  // The ended inference phase; before end_inference_phase it stops.
  Duration total_inference_time() const;
  Duration wasted_time() const;
  uint64_t completed_request_count() const;
  bool failure() const;

  // Pairs every end with its start by key (a key started twice keeps its later start); the
  // lists must have equal lengths, each end a started key that is not ended yet. Called once,
  // after the run, by the only holder.
  void record_elapsed_times(InstantList starts, InstantList ends);
  const std::unordered_map<QueryKey, ElapsedTime, QueryKeyHash>& elapsed_times() const { return elapsed_times_; }

 private:
  BenchWorkload workload_;
  uint64_t batch_size_;
  mutable std::mutex inference_lock_;
  ElapsedTime total_inference_time_;
  std::unordered_map<QueryKey, ElapsedTime, QueryKeyHash> elapsed_times_;
  mutable std::mutex wasted_lock_;
  Duration wasted_time_{};
  mutable std::mutex completed_lock_;
  uint64_t completed_request_count_ = 0;
  mutable std::mutex failure_lock_;
  bool failure_ = false;
};

}  // namespace bench
