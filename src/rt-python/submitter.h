// The `Submitter` classes, the submitting half of a queue pair: each submission converts the
// inputs, keeps the caller's context object under a fresh tag and queues the request without
// waiting for its outputs. The blocking class of the `sync` submodule waits until the request
// is queued; the asynchronous class of the top level returns an awaitable.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "rt-core/queue.h"
#include "rt-python/contexts.h"
#include "rt-python/py_support.h"
#include "rt-python/tensors.h"

namespace rt_python {

struct SubmitterState;

struct SubmitterRecord {
  SubmitterRecord(rt_core::Submitter inner, std::shared_ptr<Contexts> table);
  SubmitterRecord(const SubmitterRecord&) = delete;
  SubmitterRecord& operator=(const SubmitterRecord&) = delete;
  // From now on the receiver shows the table to the garbage collector.
  ~SubmitterRecord() { contexts->submitter_released(); }

  bool shows_contexts() const { return true; }

  // The model's metadata, shared with the `Model` objects of the `model` getter.
  SharedModelIo model;
  TensorDescs input_descs;
  std::shared_ptr<Contexts> contexts;
  // Shared with the submissions and closes in flight.
  std::shared_ptr<SubmitterState> state;
  BorrowFlag borrow;
};

// Subclassable.
struct SyncSubmitter {
  SyncSubmitter(rt_core::Submitter inner, std::shared_ptr<Contexts> contexts) : record(std::move(inner), contexts) {}
  SubmitterRecord record;
};

// Final.
struct AsyncSubmitter {
  AsyncSubmitter(rt_core::Submitter inner, std::shared_ptr<Contexts> contexts) : record(std::move(inner), contexts) {}
  SubmitterRecord record;
};

void bind_sync_submitter(nb::module_ module);
void bind_async_submitter(nb::module_ module);

}  // namespace rt_python
