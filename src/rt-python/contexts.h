// The submit-context table of a queue pair: the Python object a caller gives to `submit`,
// kept under a fresh tag that travels with the request as its 8-byte user data, and taken
// out again by the receiver when the request's outputs come back.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace rt_python {

namespace nb = nanobind;

class Contexts {
 public:
  Contexts() = default;
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
  // The last holder may be a task's thread: the objects are released under the interpreter
  // lock.
  ~Contexts();

  // The tag of `context` (tags count from 0); "tag is reused" stops when one comes around
  // again while its context is still held. Needs no interpreter lock.
  uint64_t insert(nb::object context);
  // Removes the context of `tag`; the caller owns the reference. Nothing when it is not there:
  // the garbage collector may have emptied the table through the submitter while a request
  // was in flight. Needs no interpreter lock.
  std::optional<nb::object> take(uint64_t tag);

  // The garbage collector's handlers, called with the interpreter lock held.
  int traverse(visitproc visit, void* arg);
  void clear();

  // The table holds one reference to each stored object, which the collector must be shown
  // once: by the submitter while it lives, then by the receiver. (Shown by both, every object
  // would count twice, and a context holding the pair would keep it alive for good.)
  void submitter_released() { submitter_held_.store(false, std::memory_order_relaxed); }
  bool submitter_held() const { return submitter_held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> counter_{0};
  std::atomic<bool> submitter_held_{true};
  std::mutex mutex_;
  std::unordered_map<uint64_t, nb::object> map_;
};

// The garbage collector's handlers of a class whose instances hold a table in
// `record.contexts`: the collector sees the stored objects through the instance that shows
// them (`record.shows_contexts()`, see Contexts::submitter_held) and breaks a cycle by
// emptying the table. While a changing call holds the instance's `record.borrow` (a blocking
// receive or close), the instance shows none of them: the collector then keeps what the table
// holds. The asynchronous receiver's calls never hold it so. An instance that was never
// constructed (one made by `__new__` alone) holds no table.
template <class Holder>
int traverse_context_holder(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  const auto& record = nb::inst_ptr<Holder>(self)->record;
  if (record.borrow.exclusively_held() || !record.shows_contexts()) return 0;
  return record.contexts->traverse(visit, arg);
}

template <class Holder>
int clear_context_holder(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  nb::inst_ptr<Holder>(self)->record.contexts->clear();
  return 0;
}

template <class Holder>
inline PyType_Slot g_context_holder_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_context_holder<Holder>)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_context_holder<Holder>)},
    {0, nullptr}};

}  // namespace rt_python
