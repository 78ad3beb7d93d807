// The `Receiver` classes, the receiving half of a queue pair: the completed requests of the
// paired submitter, one at a time in completion order, each as (context, outputs). The
// blocking class of the `sync` submodule is an iterator whose `recv` takes a time bound; the
// asynchronous class of the top level is an asynchronous iterator returning awaitables.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "rt-core/queue.h"
#include "rt-python/contexts.h"
#include "rt-python/py_support.h"
#include "rt-python/tensors.h"

namespace rt_python {

struct ReceiverSlot;

struct ReceiverRecord {
  ReceiverRecord(rt_core::QueueReceiver receiver, std::shared_ptr<Contexts> table,
                 std::optional<rt_core::Runtime> owned_runtime);

  // Once the paired submitter is gone (Contexts::submitter_held).
  bool shows_contexts() const { return !contexts->submitter_held(); }

  // The model's metadata, shared with the `Model` objects of the `model` getter.
  SharedModelIo model;
  TensorDescs output_descs;
  std::shared_ptr<Contexts> contexts;
  // The receiving side behind one asynchronous lock, shared with the receives and closes in
  // flight.
  std::shared_ptr<ReceiverSlot> slot;
  BorrowFlag borrow;
};

// Subclassable.
struct SyncReceiver {
  SyncReceiver(rt_core::QueueReceiver receiver, std::shared_ptr<Contexts> contexts,
               std::optional<rt_core::Runtime> owned_runtime)
      : record(std::move(receiver), std::move(contexts), std::move(owned_runtime)) {}
  ReceiverRecord record;
};

// Final.
struct AsyncReceiver {
  AsyncReceiver(rt_core::QueueReceiver receiver, std::shared_ptr<Contexts> contexts,
                std::optional<rt_core::Runtime> owned_runtime)
      : record(std::move(receiver), std::move(contexts), std::move(owned_runtime)) {}
  ReceiverRecord record;
};

void bind_sync_receiver(nb::module_ module);
void bind_async_receiver(nb::module_ module);

}  // namespace rt_python
