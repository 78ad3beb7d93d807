// How the outcomes of asynchronous calls reach an asyncio event loop without a worker thread
// taking the interpreter lock: workers queue completions and raise an eventfd that the loop
// watches (`add_reader`); the loop runs the completions on its own thread, under the lock it
// holds anyway. One inbox per loop: the loop's reader owns it, the loop's attribute refers to
// it weakly, so that the inbox closes when the loop drops its readers (it is closed) and the
// completions that will never run go with it.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rt_python {

namespace nb = nanobind;

class LoopInbox {
 public:
  // Runs on the loop's thread, with the interpreter lock held; handles its own errors.
  using Completion = std::function<void()>;

  // The loop's inbox, made and registered on first use; none for a loop that cannot watch a
  // file descriptor or keep an attribute (such loops are woken by `call_soon_threadsafe`).
  // Called with the interpreter lock held.
  static std::shared_ptr<LoopInbox> of(nb::handle loop);

  explicit LoopInbox(int fd) : fd_(fd) {}
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;
  ~LoopInbox();

  // Queues a completion; from any thread, without the interpreter lock. A closed inbox drops
  // it at once, under the lock when the interpreter lets the worker in (else it is left to
  // the interpreter, which is going away).
  void post(Completion completion);
  // The loop's reader: runs what is queued.
  void drain();
  // Drops what is queued and whatever comes later; with the interpreter lock held.
  void close();

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<Completion> queued_;
  bool closed_ = false;
};

// Registers the class of the loops' reader objects (hidden from the module).
void init_loop_inbox(nb::module_ module);

}  // namespace rt_python
