/*
 * Collects the figures of a run while it goes on and pairs query starts with their ends
 * afterwards. Each running figure is read and changed under its own mutex, and no method holds two
 * of them, so figures read one after another are not a single snapshot. The elapsed times have no
 * lock and need a sole holder.
 */
#include "bench/bench_stats.h"

#include <string>

#include "base/panic.h"

namespace bench {

Duration ElapsedTime::end(Instant now) {
  if (ended_) base::panic("ElapsedTime::end() is called twice");
  ended_ = true;
  duration_ = saturating_elapsed(start_, now);
  return duration_;
}

uint64_t ElapsedTime::as_micros() const {
  if (!ended_) base::panic("ElapsedTime::as_micros() is called before end()");
  // Cuts to whole microseconds: 1,999 ns gives 1.
  return static_cast<uint64_t>(duration_.count() / 1000);
}

size_t QueryKeyHash::operator()(const QueryKey& key) const noexcept {
  size_t hash = key.size();
  // Ids are mixed in one after another, so their order counts, as it does when keys are compared.
  for (const uint64_t id : key) hash = (hash ^ id) * 0x100000001b3ULL + (hash >> 29);
  return hash;
}

BenchStats::BenchStats(BenchWorkload workload, std::optional<uint64_t> batch_size)
    : workload_(workload), batch_size_(batch_size.value_or(1)), total_inference_time_(ElapsedTime::start()) {}

void BenchStats::start_inference_phase(Instant now) {
  std::lock_guard lock(inference_lock_);
  // Replaces the whole clock, dropping the time since construction and any earlier end.
  total_inference_time_ = ElapsedTime::started_at(now);
}

void BenchStats::end_inference_phase(Instant now) {
  std::lock_guard lock(inference_lock_);
  total_inference_time_.end(now);
}

void BenchStats::add_wasted_time(Duration duration) {
  std::lock_guard lock(wasted_lock_);
  wasted_time_ = checked_add(wasted_time_, duration);
}

void BenchStats::add_completed_request() {
  std::lock_guard lock(completed_lock_);
  ++completed_request_count_;
}

void BenchStats::mark_failure() {
  std::lock_guard lock(failure_lock_);
  failure_ = true;
}

Duration BenchStats::total_inference_time() const {
  std::lock_guard lock(inference_lock_);
  // An unfinished clock would otherwise pass for a phase of zero length.
  if (!total_inference_time_.is_ended()) base::panic("total_inference_time() is called before end_inference_phase()");
  return total_inference_time_.duration();
}

Duration BenchStats::wasted_time() const {
  std::lock_guard lock(wasted_lock_);
  return wasted_time_;
}

uint64_t BenchStats::completed_request_count() const {
  std::lock_guard lock(completed_lock_);
  return completed_request_count_;
}

bool BenchStats::failure() const {
  std::lock_guard lock(failure_lock_);
  return failure_;
}

void BenchStats::record_elapsed_times(InstantList starts, InstantList ends) {
  if (starts.size() != ends.size())
    base::panic_assert_eq_failed(std::to_string(starts.size()), std::to_string(ends.size()));
  elapsed_times_.reserve(starts.size());
  // The list is this function's own copy, so its keys can be moved into the map.
  for (auto& [key, instant] : starts) elapsed_times_.insert_or_assign(std::move(key), ElapsedTime::started_at(instant));
  for (const auto& [key, instant] : ends) {
    auto found = elapsed_times_.find(key);
    if (found == elapsed_times_.end()) base::panic("elapsed time must exist");
    // Stops on a key that has already ended. With equal lengths, a repeated start leaves fewer
    // entries than ends, so some end must fail here or in the lookup above.
    found->second.end(instant);
  }
}

}  // namespace bench
