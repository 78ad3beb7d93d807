/*
 * Keeps Python objects under counted tags behind a mutex. Inserting and taking move references
 * without changing their counts, so neither needs the interpreter lock.
 */
#include "rt-python/contexts.h"

#include <utility>

#include "base/panic.h"
#include "rt-python/interpreter_gate.h"

namespace rt_python {

Contexts::~Contexts() {
  const WorkerLock lock;
  if (lock.held()) {
    map_.clear();
    return;
  }
  // A count must not be lowered without the interpreter lock, so the references are leaked
  // instead.
  for (auto& [tag, context] : map_) (void)context.release();
}

uint64_t Contexts::insert(nb::object context) {
  const uint64_t tag = counter_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  if (!map_.try_emplace(tag, std::move(context)).second) base::panic("tag is reused");
  return tag;
}

std::optional<nb::object> Contexts::take(uint64_t tag) {
  std::lock_guard lock(mutex_);
  auto found = map_.find(tag);
  if (found == map_.end()) return std::nullopt;
  nb::object context = std::move(found->second);
  map_.erase(found);
  return context;
}

int Contexts::traverse(visitproc visit, void* arg) {
  std::lock_guard lock(mutex_);
  for (const auto& [tag, context] : map_) Py_VISIT(context.ptr());
  return 0;
}

void Contexts::clear() {
  // Destroyed after the mutex is released: dropping an object may run Python code that comes back
  // to this table, and the mutex is not recursive.
  std::unordered_map<uint64_t, nb::object> cleared;
  {
    std::lock_guard lock(mutex_);
    cleared.swap(map_);
  }
}

}  // namespace rt_python
