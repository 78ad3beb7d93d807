#include "rt-python/loop_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace rt_python {

namespace {

constexpr const char* kAttribute = "_velmora_inbox";

// The reader that the loop calls, which owns the inbox; its end (the loop closed) closes it.
struct InboxHandle {
  std::shared_ptr<LoopInbox> inbox;
  explicit InboxHandle(std::shared_ptr<LoopInbox> owned) : inbox(std::move(owned)) {}
  InboxHandle(const InboxHandle&) = delete;
  InboxHandle& operator=(const InboxHandle&) = delete;
  ~InboxHandle() { inbox->close(); }
  void drain() const { inbox->drain(); }
};

int traverse_handle(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return nb::inst_ptr<InboxHandle>(self)->inbox->traverse(visit, arg);
}

// Ends a cycle through a loop that was dropped unclosed: what it never ran goes, as it would
// with the loop's close.
int clear_handle(PyObject* self) {
  nb::inst_ptr<InboxHandle>(self)->inbox->close();
  return 0;
}

PyType_Slot g_handle_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&traverse_handle)},
                                {Py_tp_clear, reinterpret_cast<void*>(&clear_handle)},
                                {0, nullptr}};

}  // namespace

std::shared_ptr<LoopInbox> LoopInbox::of(nb::handle loop) {
  nb::object held = nb::getattr(loop, kAttribute, nb::none());
  if (PyWeakref_CheckRef(held.ptr())) {
    // Once the reference is dead, the loop has let its reader go (it was closed): no inbox
    // serves it any more.
    nb::handle handle = PyWeakref_GetObject(held.ptr());
    return nb::isinstance<InboxHandle>(handle) ? nb::cast<const InboxHandle&>(handle).inbox : nullptr;
  }
  if (!held.is_none()) return nullptr;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto inbox = std::make_shared<LoopInbox>(fd);
  nb::object handle = nb::cast(new InboxHandle(inbox), nb::rv_policy::take_ownership);
  try {
    nb::setattr(loop, kAttribute, nb::steal(PyWeakref_NewRef(handle.ptr(), nullptr)));
  } catch (nb::python_error&) {
    // A loop without attributes of its own.
    return nullptr;
  }
  try {
    // The reader itself is the callback: a bound method of it would hide it from the
    // collector, which does not track those.
    loop.attr("add_reader")(fd, handle);
  } catch (nb::python_error&) {
    // A loop that cannot watch a file descriptor: marked, so that it is not asked again.
    nb::setattr(loop, kAttribute, nb::bool_(false));
    return nullptr;
  }
  return inbox;
}

LoopInbox::~LoopInbox() { ::close(fd_); }

bool LoopInbox::post(std::unique_ptr<Completion>& completion) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    wake = queued_.empty();
    queued_.push_back(std::move(completion));
  }
  // The first completion of a batch wakes the loop; the drain takes the whole batch.
  if (wake) {
    const uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
  }
  return true;
}

void LoopInbox::drain() {
  uint64_t count = 0;
  (void)::read(fd_, &count, sizeof count);
  std::vector<std::unique_ptr<Completion>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(queued_);
  }
  for (const std::unique_ptr<Completion>& completion : taken) completion->run();
}

void LoopInbox::close() {
  std::vector<std::unique_ptr<Completion>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(queued_);
}

int LoopInbox::traverse(visitproc visit, void* arg) {
  std::lock_guard lock(mutex_);
  for (const std::unique_ptr<Completion>& completion : queued_) {
    if (const int visited = completion->traverse(visit, arg)) return visited;
  }
  return 0;
}

void init_loop_inbox(nb::module_ module) {
  nb::class_<InboxHandle> cls(module, "_LoopInbox", nb::type_slots(g_handle_slots), nb::is_final(),
                              nb::is_weak_referenceable());
  cls.def("__call__", &InboxHandle::drain);
  nb::setattr(cls, "__module__", nb::str("builtins"));
  // The class is reached through the loops' readers only, and lives as long as the process.
  (void)new nb::object(cls);
  nb::delattr(module, "_LoopInbox");
}

}  // namespace rt_python
