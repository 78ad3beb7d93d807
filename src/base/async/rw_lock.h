// A read-write lock over a semaphore of kMaxReaders permits: a reader takes one, a writer
// all of them. Requests are served in order, so a reader that comes after a waiting writer
// waits until that writer has had the lock and released it.
//
// Awaiting needs base/async/task.h; this header is enough to name and hold a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/async/semaphore.h"

namespace base::async {

class RwLock {
 public:
  static constexpr std::size_t kMaxReaders = UINT32_MAX;

  RwLock() : semaphore_(kMaxReaders) {}

  template <class Token = DefaultToken>
  auto read(Token&& token = {}) const {
    return semaphore_.acquire(1, std::forward<Token>(token));
  }
  template <class Token = DefaultToken>
  auto write(Token&& token = {}) const {
    return semaphore_.acquire(kMaxReaders, std::forward<Token>(token));
  }

  std::optional<Permits> try_read() const { return semaphore_.try_acquire(1); }
  std::optional<Permits> try_write() const { return semaphore_.try_acquire(kMaxReaders); }

  // Fails every waiting and later request with AcquireError.
  void close() const { semaphore_.close(); }

 private:
  Semaphore semaphore_;
};

}  // namespace base::async
