// How the outcomes of asynchronous calls reach an asyncio event loop without a worker thread
// taking the interpreter lock: workers queue completions and raise an eventfd that the loop
// watches (`add_reader`); the loop runs the completions on its own thread, under the lock it
// holds anyway. One inbox per loop: the loop's reader owns it, the loop's attribute refers to
// it weakly, so that the inbox closes when the loop drops its readers (it is closed) and the
// completions that will never run go with it, as the callbacks a closed loop had queued do; a
// completion posted later is refused, for its caller to report the closed loop. The reader shows
// the garbage collector the Python objects its queued completions hold: they refer to the loop
// (through their futures), so a loop dropped unclosed with completions it never ran is a cycle
// that only the collector can end, as it ends one through callbacks in the loop's own queue.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <vector>

namespace rt_python {

namespace nb = nanobind;

class LoopInbox {
 public:
  // What a worker hands to the loop.
  class Completion {
   public:
    virtual ~Completion() = default;
    // Runs on the loop's thread, with the interpreter lock held; handles its own errors.
    virtual void run() = 0;
    // Visits the Python references that the completion alone holds (for the collector), with
    // the interpreter lock held; it may leave out any it cannot be sure of.
    virtual int traverse(visitproc visit, void* arg) const = 0;
  };

  // The loop's inbox, made and registered on first use; none for a loop that cannot watch a
  // file descriptor or keep an attribute (such loops are woken by `call_soon_threadsafe`).
  // Called with the interpreter lock held.
  static std::shared_ptr<LoopInbox> of(nb::handle loop);

  explicit LoopInbox(int fd) : fd_(fd) {}
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;
  ~LoopInbox();

  // Queues a completion, taken from `completion`; from any thread, without the interpreter
  // lock. False, with `completion` left as it was, once the inbox is closed (its loop closed):
  // the caller reports that as a loop without an inbox would.
  bool post(std::unique_ptr<Completion>& completion);
  // The loop's reader: runs what is queued.
  void drain();
  // Drops what is queued and whatever comes later; with the interpreter lock held.
  void close();
  // Visits the Python references of what is queued; with the interpreter lock held.
  int traverse(visitproc visit, void* arg);

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Completion>> queued_;
  bool closed_ = false;
};

// Registers the class of the loops' reader objects (hidden from the module).
void init_loop_inbox(nb::module_ module);

}  // namespace rt_python
