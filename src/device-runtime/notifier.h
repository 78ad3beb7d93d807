// The pool of notification values through which the programs of a multi-device run meet: one
// device notifies the others with a value, and they wait for it. Values in flight at once
// are distinct. A Notifier is a shared handle: copies use the same pool, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/report.h"
#include "base/result.h"
#include "device-runtime/first_fit_allocator.h"

namespace device_runtime {

// The first notification value; the one below it is never handed out.
inline constexpr uint64_t kNotificationBase = 0x40'0000'0001;

class Notifier {
 public:
  // A pool of NOTIFIER_CAPACITY values (read when the first notifier is built).
  Notifier();
  explicit Notifier(uint64_t capacity);

  // The lowest value not in use; fails with the allocator's "out of memory" report when
  // every value is in use, and stays usable.
  base::Result<uint64_t, base::Report> allocate();

  // Gives a value back. A value not in use is a broken invariant of the caller, which stops
  // with the allocator's report (showing the value's offset from kNotificationBase).
  void free(uint64_t value);

 private:
  struct Pool {
    explicit Pool(uint64_t capacity) : values(capacity, 1) {}
    std::mutex mutex;
    FirstFitAllocator values;
  };
  std::shared_ptr<Pool> pool_;
};

}  // namespace device_runtime
