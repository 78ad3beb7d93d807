#include "rt-python/loop_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "rt-python/interpreter_gate.h"

namespace rt_python {

namespace {

constexpr const char* kAttribute = "_velmora_inbox";

// What the loop holds: the attribute, and the reader it calls.
struct InboxHandle {
  std::shared_ptr<LoopInbox> inbox;
  void drain() const { inbox->drain(); }
};

}  // namespace

std::shared_ptr<LoopInbox> LoopInbox::of(nb::handle loop) {
  nb::object held = nb::getattr(loop, kAttribute, nb::none());
  if (nb::isinstance<InboxHandle>(held)) return nb::cast<const InboxHandle&>(held).inbox;
  if (!held.is_none()) return nullptr;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto inbox = std::make_shared<LoopInbox>(fd);
  nb::object handle = nb::cast(new InboxHandle{inbox}, nb::rv_policy::take_ownership);
  try {
    nb::setattr(loop, kAttribute, handle);
  } catch (nb::python_error&) {
    // A loop without attributes of its own.
    return nullptr;
  }
  try {
    loop.attr("add_reader")(fd, handle.attr("drain"));
  } catch (nb::python_error&) {
    // A loop that cannot watch a file descriptor: marked, so that it is not asked again.
    nb::setattr(loop, kAttribute, nb::bool_(false));
    return nullptr;
  }
  return inbox;
}

LoopInbox::~LoopInbox() {
  if (!queued_.empty()) {
    const WorkerLock lock;
    if (lock.held()) {
      queued_.clear();
    } else {
      (void)new std::vector<Completion>(std::move(queued_));
    }
  }
  ::close(fd_);
}

void LoopInbox::post(Completion completion) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = queued_.empty();
    queued_.push_back(std::move(completion));
  }
  // The first completion of a batch wakes the loop; the drain takes the whole batch.
  if (wake) {
    const uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
  }
}

void LoopInbox::drain() {
  uint64_t count = 0;
  (void)::read(fd_, &count, sizeof count);
  std::vector<Completion> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(queued_);
  }
  for (Completion& completion : taken) completion();
}

void init_loop_inbox(nb::module_ module) {
  nb::class_<InboxHandle> cls(module, "_LoopInbox", nb::is_final());
  cls.def("drain", &InboxHandle::drain);
  nb::setattr(cls, "__module__", nb::str("builtins"));
  // The class is reached through the loops' attributes only, and lives as long as the process.
  (void)new nb::object(cls);
  nb::delattr(module, "_LoopInbox");
}

}  // namespace rt_python
