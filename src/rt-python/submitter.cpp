#include "rt-python/submitter.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/rw_lock.h"
#include "base/async/task.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/model_members.h"
#include "rt-python/runtime.h"
#include "telemetry/runtime_setup.h"

namespace rt_python {

// Submissions hold the lock for reading and a close for writing: a close waits for the
// submissions in flight, so it alone holds the core's submitter when it closes it, and a
// submission that comes after it finds the submitter closed.
struct SubmitterState {
  explicit SubmitterState(rt_core::Submitter made) : inner(std::move(made)) {}

  base::async::RwLock lock;
  // Set when a close begins; blocking submissions are refused from then on.
  std::atomic<bool> closing{false};
  // Taken out by the first close, under the write lock.
  std::optional<rt_core::Submitter> inner;
  // The first close's result: whether the session stopped in time.
  bool closed_in_time = false;
};

SubmitterRecord::SubmitterRecord(rt_core::Submitter inner, std::shared_ptr<Contexts> table)
    : model(std::make_shared<const rt_common::ModelIoMetadata>(inner.io())),
      input_descs(describe_all(model->input_descs())),
      contexts(std::move(table)),
      state(std::make_shared<SubmitterState>(std::move(inner))) {}

namespace {

constexpr const char* kSubmitterClosed = "Submitter has been closed";
constexpr const char* kSubmitterCloseLate = "Submitter couldn't be closed in time, skipping...";

using SubmitResult = base::Result<void, rt_common::RuntimeCoreError>;

// The context of a submission in the table, taken out again unless the request was sent: a
// refused submission, or one whose awaitable was cancelled while it waited for room in the
// queue, leaves nothing there for a receive that never comes.
class SubmittedContext {
 public:
  SubmittedContext(std::shared_ptr<Contexts> contexts, TaskHeldObject context)
      : contexts_(std::move(contexts)), tag_(contexts_->insert(std::move(context).take())) {}
  SubmittedContext(const SubmittedContext&) = delete;
  SubmittedContext& operator=(const SubmittedContext&) = delete;
  ~SubmittedContext() {
    if (sent_) return;
    std::optional<nb::object> context = contexts_->take(tag_);
    // Released under the interpreter lock, on whichever thread the submission ends.
    if (context) {
      const TaskHeldObject released(std::move(*context));
    }
  }

  uint64_t tag() const { return tag_; }
  void sent() { sent_ = true; }

 private:
  std::shared_ptr<Contexts> contexts_;
  uint64_t tag_;
  bool sent_ = false;
};

// A submission of converted inputs; its context enters the table only once the submitter is
// known to be open, and stays there only when the request was sent.
base::async::Task<std::optional<SubmitResult>> submit_inputs(std::shared_ptr<SubmitterState> state,
                                                             std::shared_ptr<Contexts> contexts, TaskHeldObject context,
                                                             InputProducers inputs) {
  auto reading = state->lock.read();
  auto permit = co_await std::move(reading);
  if (!permit || !state->inner) co_return std::nullopt;
  const rt_core::Submitter inner = *state->inner;
  std::vector<rt_common::RtBuffer> buffers = produce_all(inputs);
  SubmittedContext entry(std::move(contexts), std::move(context));
  auto submitting = inner.submit(std::move(buffers), entry.tag());
  SubmitResult submitted = co_await std::move(submitting);
  if (submitted) entry.sent();
  co_return submitted;
}

void raise_submit_outcome(const std::optional<SubmitResult>& outcome) {
  if (!outcome) raise(runtime_error_class(), kSubmitterClosed);
  if (!*outcome) raise_runtime_error(outcome->error());
}

base::async::Task<bool> close_submitter(std::shared_ptr<SubmitterState> state) {
  state->closing = true;
  auto writing = state->lock.write();
  auto permit = co_await std::move(writing);
  if (state->inner) {
    const rt_core::Submitter inner = std::move(*state->inner);
    state->inner.reset();
    auto closing = inner.close();
    state->closed_in_time = co_await std::move(closing);
  }
  telemetry::stop_process_profiler();
  co_return state->closed_in_time;
}

void sync_submit(SyncSubmitter& self, nb::handle inputs, nb::object context) {
  BorrowFlag::Shared borrow(self.record.borrow);
  if (self.record.state->closing) raise(runtime_error_class(), kSubmitterClosed);
  InputProducers producers = from_pytensors(inputs, self.record.input_descs);
  raise_submit_outcome(block_on_released(submit_inputs(self.record.state, self.record.contexts,
                                                       TaskHeldObject(std::move(context)), std::move(producers))));
}

bool close_sync_submitter(SyncSubmitter& self) {
  BorrowFlag::Exclusive borrow(self.record.borrow);
  return block_on_released(close_submitter(self.record.state));
}

void exit_sync_submitter(SyncSubmitter& self, nb::handle, nb::handle, nb::handle) {
  if (!close_sync_submitter(self)) warn_after_blocking_call(runtime_warning_class(), kSubmitterCloseLate);
}

base::async::Task<PyOutcome> submitted(std::shared_ptr<SubmitterState> state, std::shared_ptr<Contexts> contexts,
                                       TaskHeldObject context, InputProducers inputs,
                                       std::optional<nb::python_error> refused) {
  if (refused) co_return raising(std::move(*refused));
  auto submitting = submit_inputs(std::move(state), std::move(contexts), std::move(context), std::move(inputs));
  const std::optional<SubmitResult> outcome = co_await std::move(submitting);
  co_return [outcome]() -> nb::object {
    raise_submit_outcome(outcome);
    return nb::none();
  };
}

// A conversion error is the awaitable's, not the call's.
nb::object async_submit(AsyncSubmitter& self, nb::handle inputs, nb::object context) {
  BorrowFlag::Shared borrow(self.record.borrow);
  auto [producers, refused] = deferred([&] { return from_pytensors(inputs, self.record.input_descs); });
  return future_into_awaitable(submitted(self.record.state, self.record.contexts, TaskHeldObject(std::move(context)),
                                         std::move(producers), std::move(refused)));
}

nb::object async_close(AsyncSubmitter& self, bool warn_when_late) {
  std::shared_ptr<SubmitterState> state = [&] {
    BorrowFlag::Exclusive borrow(self.record.borrow);
    return self.record.state;
  }();
  return future_into_awaitable(closed_outcome(close_submitter(std::move(state)), warn_when_late, kSubmitterCloseLate));
}

// The traits, text signatures and registration that the two flavours share.
void register_submitter_class(nb::module_ module, nb::handle cls, bool asynchronous) {
  set_class_traits(cls);
  set_method_signature(cls, "allocate", "($self)");
  set_method_signature(cls, "submit", "($self, inputs, context=None)");
  if (asynchronous) {
    set_async_closing_signatures(cls);
  } else {
    set_closing_signatures(cls);
  }
  nb::setattr(cls, "__module__", nb::str(asynchronous ? "velmora.runtime" : "velmora.runtime.sync"));
  add_attribute(module, "Submitter", cls);
}

}  // namespace

void bind_sync_submitter(nb::module_ module) {
  nb::class_<SyncSubmitter> cls(module, "Submitter", nb::type_slots(g_context_holder_slots<SyncSubmitter>));
  refuse_construction(cls, "Submitter");
  bind_model_members(cls);
  cls.def("submit", &sync_submit, nb::arg("inputs").none(), nb::arg("context").none() = nb::none());
  cls.def("close", &close_sync_submitter);
  cls.def("__enter__", [](nb::handle self) {
    BorrowFlag::Shared borrow(nb::cast<SyncSubmitter&>(self).record.borrow);
    return nb::borrow(self);
  });
  cls.def("__exit__", &exit_sync_submitter, nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("traceback").none());
  register_submitter_class(module, cls, false);
}

void bind_async_submitter(nb::module_ module) {
  nb::class_<AsyncSubmitter> cls(module, "Submitter", nb::type_slots(g_context_holder_slots<AsyncSubmitter>),
                                 nb::is_final());
  refuse_construction(cls, "Submitter");
  bind_model_members(cls);
  cls.def("submit", &async_submit, nb::arg("inputs").none(), nb::arg("context").none() = nb::none());
  cls.def("close", [](AsyncSubmitter& self) { return async_close(self, false); });
  cls.def("__aenter__", [](nb::handle self) { return ready_awaitable(nb::borrow(self)); });
  cls.def(
      "__aexit__", [](AsyncSubmitter& self, nb::handle, nb::handle, nb::handle) { return async_close(self, true); },
      nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());
  register_submitter_class(module, cls, true);
}

}  // namespace rt_python
