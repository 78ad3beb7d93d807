/*
 * Hands out notification values by allocating offsets from a first-fit allocator under the pool's
 * mutex and shifting them by kNotificationBase.
 */
#include "device-runtime/notifier.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "device-runtime/config.h"

namespace device_runtime {

Notifier::Notifier() : Notifier(config::notifier_capacity()) {}

Notifier::Notifier(uint64_t capacity) : pool_(std::make_shared<Pool>(capacity)) {}

base::Result<uint64_t, base::Report> Notifier::allocate() {
  const std::lock_guard lock(pool_->mutex);
  // One offset for each value, as size and alignment are both 1: offset 3 becomes 0x40'0000'0004.
  return pool_->values.allocate(1).transform([](uint64_t offset) { return offset + kNotificationBase; });
}

void Notifier::free(uint64_t value) {
  const std::lock_guard lock(pool_->mutex);
  auto freed = pool_->values.free(value - kNotificationBase);
  if (!freed) base::panic(fmt::format("notification value {} is not in use: {}", value, freed.error()));
}

}  // namespace device_runtime
