// Wake-ups handed on together. A task that answers many waiting tasks at once (a scheduler
// that replies to every sample of a step) would hand each of them to the runtime's event loop
// on its own: each takes a place in the shared queue, and every thread that takes one while
// more wait wakes a sleeping thread for the rest, so that short steps fan out over every idle
// thread at a wake-up and a context switch each, and contend for the queue and for whatever
// they all touch next.
//
//   {
//     base::async::WakeBatch woken(16);
//     for (auto& reply : replies) (void)std::move(reply).send(answer());
//     woken.run_here(std::chrono::milliseconds(1));  // the woken tasks go on here, now
//   }
//
// Inside the scope the tasks that this thread wakes or spawns are gathered instead.
// `run_here` runs their turns at once, one after another inside the caller's step (a woken task
// is idle, so its turn may run on any thread, this one too), for as long as its budget lasts;
// the ones left then are handed on in parts, for other threads to take meanwhile. When the
// scope ends, what is gathered (tasks woken by the turns that ran here, say) is handed on in
// parts of at most `tasks_per_part` tasks, each part one operation that runs its tasks' turns
// one after another on one thread; these parts wait in this thread's own queue until its
// running step returns, as any task woken from a runtime thread does.
//
// The scope belongs to the thread, not to the task: it must not span an await, nor end on
// another thread (other tasks of the thread would be gathered into it while its task is away).
//
// Only tasks of the runtime of the task that opens the scope are gathered, and only where
// tasks have strands (a runtime of one thread runs everything on that thread anyway); opened
// anywhere but in a task on a thread of its runtime (inside block_on, say) the scope gathers
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/async/runtime.h"

namespace base::async {

namespace detail {

class Strand;

// The strands woken on this thread inside a batch, each once, and the runtime they run on.
struct GatheredTurns {
  Runtime::Impl* runtime = nullptr;
  std::vector<std::shared_ptr<Strand>> strands;
};

}  // namespace detail

// Jobs that wake tasks, shared out as WakeBatch::run_shared shares turns: `items` items in
// parts of `items_per_part`, `part(first, end)` runs the items of one part. Each thread that
// takes a part runs it inside a wake batch of its own and then, at once and on that thread, the
// turns of the tasks it woke, one after another (as run_here runs them, within what is left of
// `budget`; the ones left then are handed on in parts). So a job that answers waiting tasks has
// them go on on the thread that answered them, rather than on the thread that gathered the
// answers. From two parts on, one other thread of the runtime is asked to help for each further
// part (fewer than the runtime's threads and the processors it may run on), and each of them,
// this one too, takes the next part nobody took until none is left (this one, the first part
// always, while the budget lasts), those it ran in the last call it took part in first, so that
// the tasks of a part that a caller shares out step after step go on on the same thread; this
// one then waits, while the budget lasts, for the parts the others took: returning within the
// budget, every part and the turns it woke have run.
// A thread that has no part left to take, this one too while it waits, takes over the next turn
// of another part that its thread has not come to yet (never a part's first), so that the batch
// ends about when its last turn does, not when the slowest part's thread is through its list.
// Parts this thread leaves once the budget is spent are handed on to the event loop. Tasks that
// the woken turns wake are gathered for an enclosing WakeBatch of this thread; on the other
// threads they go to the event loop. From two parts on, the turns that a thread runs in one go
// gather their sends (Sender::gather): each channel takes a thread's messages under one lock
// when the thread is through those turns, before they count as run. A part or turn that throws is logged as the event
// loop logs a failed handler. Called anywhere but in a task on a thread of its runtime, the parts run here in order and
// their wake-ups go to the event loop.
void run_parts_shared(std::size_t items, std::size_t items_per_part,
                      std::function<void(std::size_t first, std::size_t end)> part, std::chrono::nanoseconds budget);

// Has up to `helpers` other threads of the runtime (fewer than its threads and the processors it
// may run on) stand by until `within` from now, or until the time an earlier call asked for if
// that is later: each spins instead of sleeping, and takes its share of each of the parts or
// turns that run_parts_shared or WakeBatch::run_shared of this runtime shares out meanwhile at
// once, rather than after the wake-up of a request for help; a share that standing threads
// cover asks no other thread. Between shares they go back to the event loop, so that what they
// woke and its other work go first. Threads still standing by, taking a share or between shares, count: only the
// others are asked, the first here and each further one by the one before as it starts.
// Called anywhere but in a task on a thread of its runtime, it does nothing.
void stand_by(std::size_t helpers, std::chrono::nanoseconds within);

class WakeBatch {
 public:
  explicit WakeBatch(std::size_t tasks_per_part);
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch();

  // Runs the turns of the tasks gathered so far on this thread, one after another, until
  // `budget` is spent (the first always runs); the ones left are handed on at once, in parts,
  // for other threads to take. Tasks that these turns wake are gathered for the end of the
  // scope. A turn that throws is logged as the event loop logs a failed handler, and the next
  // one runs.
  void run_here(std::chrono::nanoseconds budget);
  // As run_here, with the turns shared out when there are two parts of `tasks_per_part` or
  // more: one other thread of the runtime is asked to help for each further part (fewer than
  // the runtime's threads and the processors it may run on), and each of them, this one too,
  // runs the next turn that nobody took yet until none is left (this one, the first always,
  // while the budget lasts). This one then waits, while the budget lasts, for the turns the
  // others took: returning within the budget, every gathered turn has run. Tasks that these
  // turns wake on this thread are gathered for the end of the scope; on the other threads they
  // go to the event loop. Fewer turns run here alone, in order, as run_here runs them.
  void run_shared(std::chrono::nanoseconds budget);

 private:
  detail::GatheredTurns gathered_;
  detail::GatheredTurns* outer_ = nullptr;
  std::size_t tasks_per_part_;
};

}  // namespace base::async
