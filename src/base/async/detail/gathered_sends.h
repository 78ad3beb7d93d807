// Sends that the turns of run_parts_shared gather on their thread (Sender::gather), handed to
// their channels together when the thread is through a run of turns: one lock of a channel for
// many messages, where each send would take it once, from several threads at the same time.
#pragma once

#include <cstddef>
#include <exception>
#include <vector>

namespace base::async::detail {

class GatheredSends {
 public:
  // A channel's messages gathered here: `flush(state)` hands them to it.
  struct Entry {
    void* state;
    void (*flush)(void* state);
  };

  GatheredSends() = default;
  GatheredSends(const GatheredSends&) = delete;
  GatheredSends& operator=(const GatheredSends&) = delete;

  void add(Entry entry) { entries_.push_back(entry); }

  // Hands every gathered message to its channel, in the order each channel's came; every
  // channel gets its messages also when another's delivery throws (the first failure then goes on).
  void flush() {
    std::exception_ptr failed;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      try {
        entries_[i].flush(entries_[i].state);
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    }
    entries_.clear();
    if (failed) std::rethrow_exception(failed);
  }

 private:
  std::vector<Entry> entries_;
};

// Where the sends of this thread's turns are gathered now; null outside such turns.
extern thread_local GatheredSends* t_gathered_sends;

}  // namespace base::async::detail
