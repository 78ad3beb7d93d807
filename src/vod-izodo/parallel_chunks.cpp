#include "vod-izodo/parallel_chunks.h"

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/spin_pause.h"

namespace vod_izodo {

namespace {

// A partitioner records the workers of its loop as the loop runs, so one loop at a time uses
// it: `busy` while a loop of this thread does.
struct LocalPartitioner {
  tbb::affinity_partitioner partitioner;
  bool busy = false;
};

thread_local LocalPartitioner t_local;

void tbb_local_chunks(size_t begin, size_t end, size_t grain, base::FunctionRef<void(size_t, size_t)> body) {
  LocalPartitioner& local = t_local;
  if (local.busy) return parallel_chunks(begin, end, grain, body);
  struct Busy {
    bool& flag;
    explicit Busy(bool& f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
  } const busy(local.busy);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(begin, end, grain),
      [&](const tbb::blocked_range<size_t>& chunk) { body(chunk.begin(), chunk.end()); }, local.partitioner);
}

// The floating-point controls a loop's bodies run under: the calling thread's, as a oneTBB
// arena hands its own to every task.
struct FloatControls {
#if defined(__x86_64__)
  uint32_t sse = 0;
  uint16_t x87 = 0;
#endif

  static FloatControls of_this_thread() {
    FloatControls controls;
#if defined(__x86_64__)
    controls.sse = _mm_getcsr();
    __asm__ volatile("fnstcw %0" : "=m"(controls.x87));
#endif
    return controls;
  }

  void apply() const {
#if defined(__x86_64__)
    // The controls only: the status flags (bits 0-5) are each thread's own.
    if (((_mm_getcsr() ^ sse) & ~0x3FU) != 0) _mm_setcsr(sse);
    uint16_t current = 0;
    __asm__ volatile("fnstcw %0" : "=m"(current));
    if (current != x87) __asm__ volatile("fldcw %0" : : "m"(x87));
#endif
  }
};

// The pool of the kept-affinity loops. oneTBB's workers, idle between two loops, yield their
// cores and leave the arena; a loop over a few megabytes (a 2^20-element f32 Add on six cores:
// about 30 us of work a thread) then waits for them to come back and steal, about a third as
// long again as its work. These threads wait for the next loop spinning (kPausing, then
// yielding until kSpinning) before they sleep, and each takes the same part of a loop's range
// every time (thread k part k, the calling thread part 0), so that a repeated loop finds its
// lines in the caches where the last one left them. A part's own thread takes it in steps from
// its front, halving them near the end; a thread done with its part takes shares of a quarter
// step from the backs of the parts after it, so that the part of a thread that comes late is
// not left waiting for it, the threads end their last steps about together, and no thread's
// memory stream is broken by another taking the step after its own. The loop has ended when
// its caller has found every step taken and every thread that entered has left (no count of
// the items done, whose line the threads would pass around at every step). A thread enters and
// leaves in a line of its own, which the caller reads at the end, not in a count of the threads
// inside, whose line would pass from one thread to the next twice a loop (on six cores the
// threads started and the caller saw the end about a microsecond later so).
//
// One loop at a time: a loop started while another runs, or inside one, does without the pool.
class Pool {
 public:
  static constexpr size_t kMaxParts = 64;

  static Pool& instance() {
    // Never destroyed: its threads live until the process ends.
    static Pool* const pool = new Pool;
    return *pool;
  }

  // Takes the pool for one loop, or refuses when another loop holds it.
  bool try_take() { return !taken_.exchange(true, std::memory_order_acquire); }

  // The loop over [begin, end) in `parts` parts, the pool taken; gives the pool back.
  void run(size_t begin, size_t end, size_t parts, size_t grain, base::FunctionRef<void(size_t, size_t)> body);

 private:
  // The announcement of a loop, written by its caller only: the loop's number from bit 8 on (the
  // first loop is number 1), its parts in bits 1-7, and in bit 0 whether it is closed to threads
  // that have not entered it yet.
  static constexpr uint64_t kClosed = 1;
  static constexpr int kPartsShift = 1;
  static constexpr uint64_t kPartsMask = 0x7F;
  static constexpr int kNumberShift = 8;
  static_assert(kMaxParts <= kPartsMask);
  static constexpr uint64_t kHalf = (uint64_t{1} << 32) - 1;
  static uint64_t number_of(uint64_t word) { return word >> kNumberShift; }
  static size_t parts_of(uint64_t word) { return (word >> kPartsShift) & kPartsMask; }
  // How long a thread waits for the next loop pausing between looks (a few Python calls of a
  // model apart), then giving its core to any other thread that wants it (oneTBB's workers of
  // a kernel that runs between two loops), before it sleeps.
  static constexpr std::chrono::microseconds kPausing{50};
  static constexpr std::chrono::microseconds kSpinning{200};
  // How long the caller waits for the threads still in its loop pausing between looks before
  // it gives its core away now and then: the last steps of the others end within a few
  // microseconds of its own (a step of a 2^20-element f32 Add on six cores takes about 3 us),
  // and a yield takes about a microsecond, during which the end goes unseen.
  static constexpr std::chrono::microseconds kJoinSpinning{10};

  // A part's items not yet taken, from `first` on in runs of the loop's unit (the last run cut
  // at `end`): the runs [front, back), the low half of `cursors` the front, where the part's own
  // thread takes its steps one after another, the high half the back, where the threads done
  // with their own parts take theirs. The own thread's memory stream so runs on unbroken to
  // where the others' meet it.
  struct alignas(64) Part {
    std::atomic<uint64_t> cursors{0};
    size_t first = 0;
    size_t end = 0;
  };

  struct Loop {
    const base::FunctionRef<void(size_t, size_t)>* body = nullptr;
    size_t parts = 0;
    // Items per run: 1 unless a part holds 2^31 runs or more, so that its cursors fit in halves.
    size_t unit = 1;
    // The own thread's step and the others' share, in runs.
    uint64_t step = 1;
    uint64_t share = 1;
    FloatControls controls;
  };

  // The next step of a part's own thread from its front, or of another thread from its back;
  // an empty range once the part is taken.
  std::pair<size_t, size_t> take(Part& part, bool own) const;
  void run_step(size_t first, size_t last);

  Pool();

  void start_threads(size_t count);
  void serve(size_t index, uint64_t seen);
  void take_steps(size_t own_part);
  void wake_sleepers();
  // Waits for every thread that entered loop `number` to leave it.
  void join(uint64_t number) const;

  // The number of the loop a thread is inside, 0 outside any: written by the thread only.
  struct alignas(64) Slot {
    std::atomic<uint64_t> inside{0};
  };

  std::atomic<bool> taken_{false};
  // The announcement and, in its cache line, the loop's record, which a thread that has seen
  // the one finds with it (written by the loop's caller only, between loops).
  alignas(64) std::atomic<uint64_t> announced_{0};
  Loop loop_;
  alignas(64) std::atomic<bool> failed_{false};
  alignas(64) std::atomic<uint32_t> sleepers_{0};
  std::atomic<uint32_t> wakes_{0};
  std::exception_ptr failure_;
  std::mutex failure_lock_;
  size_t threads_ = 0;
  std::array<Part, kMaxParts> parts_;
  // Thread k's at k (the caller, part 0, has none).
  std::array<Slot, kMaxParts> slots_;
};

// Whether this thread runs a part of the pool's loop.
thread_local bool t_in_pool = false;

Pool::Pool() {
  // A forked child has none of the parent's threads and only the forking one: it starts its own.
  pthread_atfork(nullptr, nullptr, [] {
    Pool& pool = instance();
    pool.threads_ = 0;
    pool.taken_.store(false);
    pool.announced_.store(0);
    pool.sleepers_.store(0);
    for (Slot& slot : pool.slots_) slot.inside.store(0);
  });
}

void Pool::start_threads(size_t count) {
  // The number of the last loop, which a new thread has seen: it takes part in the next one.
  const uint64_t seen = number_of(announced_.load(std::memory_order_relaxed));
  // Where the system gives no more threads, the parts of those missing are taken over by the
  // others, as a late thread's are.
  for (; threads_ < count; ++threads_) {
    try {
      std::thread([this, index = threads_ + 1, seen] {
        pthread_setname_np(pthread_self(), "vl-chunks");
        t_in_pool = true;
        serve(index, seen);
      }).detach();
    } catch (const std::system_error&) {
      break;
    }
  }
}

void Pool::wake_sleepers() {
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  wakes_.fetch_add(1, std::memory_order_seq_cst);
  wakes_.notify_all();
}

std::pair<size_t, size_t> Pool::take(Part& part, bool own) const {
  const Loop& loop = loop_;
  // A part found taken is passed over with a read of its cursors, not a write: a thread that
  // ends its own part would otherwise take each other part's line for itself in turn, one
  // locked write after another, before it may leave (the loop's end waits for the last one),
  // and take it from the thread still stepping through that part.
  uint64_t word = part.cursors.load(std::memory_order_relaxed);
  while (true) {
    const uint64_t front = word & kHalf;
    const uint64_t back = word >> 32;
    if (front >= back) return {0, 0};
    const uint64_t left = back - front;
    // The own thread's steps halve near the end, down to the others' share: the part's last
    // steps end about when the other threads' do, whoever takes them.
    const uint64_t runs = !own                    ? std::min(left, loop.share)
                          : left >= 2 * loop.step ? loop.step
                                                  : std::max((left + 1) / 2, std::min(left, loop.share));
    const uint64_t first = own ? front : back - runs;
    if (part.cursors.compare_exchange_weak(word, own ? word + runs : word - (runs << 32), std::memory_order_relaxed)) {
      return {part.first + first * loop.unit, std::min(part.end, part.first + (first + runs) * loop.unit)};
    }
  }
}

void Pool::run_step(size_t first, size_t last) {
  if (failed_.load(std::memory_order_relaxed)) return;
  try {
    (*loop_.body)(first, last);
  } catch (...) {
    const std::lock_guard lock(failure_lock_);
    if (!failure_) failure_ = std::current_exception();
    failed_.store(true, std::memory_order_relaxed);
  }
}

void Pool::take_steps(size_t own_part) {
  const size_t parts = loop_.parts;
  for (size_t k = 0; k < parts; ++k) {
    Part& part = parts_[(own_part + k) % parts];
    while (true) {
      const auto [first, last] = take(part, k == 0);
      if (first >= last) break;
      run_step(first, last);
    }
  }
}

void Pool::serve(size_t index, uint64_t seen) {
  while (true) {
    // Waits for the next loop: pausing, yielding, then asleep.
    auto since = std::chrono::steady_clock::now();
    bool yielding = false;
    uint64_t word = announced_.load(std::memory_order_acquire);
    for (uint32_t turn = 1; number_of(word) == seen; ++turn) {
      if (yielding) {
        std::this_thread::yield();
      } else {
        base::spin_pause();
      }
      if (turn % (yielding ? 8 : 64) == 0) {
        const auto waited = std::chrono::steady_clock::now() - since;
        yielding = waited >= kPausing;
        if (waited >= kSpinning) {
          const uint32_t wakes = wakes_.load(std::memory_order_seq_cst);
          sleepers_.fetch_add(1, std::memory_order_seq_cst);
          if (number_of(announced_.load(std::memory_order_seq_cst)) == seen) {
            wakes_.wait(wakes, std::memory_order_seq_cst);
          }
          sleepers_.fetch_sub(1, std::memory_order_seq_cst);
          since = std::chrono::steady_clock::now();
          yielding = false;
        }
      }
      word = announced_.load(std::memory_order_acquire);
    }
    seen = number_of(word);
    // A loop of fewer parts, or one closed already, goes on without this thread.
    if ((word & kClosed) != 0 || index >= parts_of(word)) continue;
    // Enters the loop unless its caller has closed it since: the caller closes it before it
    // looks at the slots, and the thread writes its slot before it looks at the announcement
    // again, so that either the caller waits for it or it sees the loop closed (or a later one
    // begun: it then takes part in that one on its next turn).
    Slot& slot = slots_[index];
    slot.inside.store(seen, std::memory_order_seq_cst);
    if (announced_.load(std::memory_order_seq_cst) == word) {
      loop_.controls.apply();
      take_steps(index);
    }
    slot.inside.store(0, std::memory_order_release);
  }
}

void Pool::join(uint64_t number) const {
  // A thread that entered may be waiting for this one's processor (more parts than processors:
  // a process narrowed to fewer than its arena counts, or a machine busy with other work), so a
  // wait longer than kJoinSpinning gives the processor away now and then rather than spinning
  // out its whole time slice before that thread may finish its last step.
  std::chrono::steady_clock::time_point since;
  uint32_t turn = 0;
  for (size_t k = 1; k < loop_.parts; ++k) {
    while (slots_[k].inside.load(std::memory_order_seq_cst) == number) {
      base::spin_pause();
      if (++turn % 64 == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (turn == 64) {
          since = now;
        } else if (now - since >= kJoinSpinning) {
          std::this_thread::yield();
        }
      }
    }
  }
}

void Pool::run(size_t begin, size_t end, size_t parts, size_t grain, base::FunctionRef<void(size_t, size_t)> body) {
  struct Give {
    Pool& pool;
    ~Give() { pool.taken_.store(false, std::memory_order_release); }
  } const give{*this};
  start_threads(parts - 1);
  const size_t count = end - begin;
  // Parts of whole 64-item runs, so that two threads share as few cache lines of an output as
  // they can; steps of at most a grain and at most an eighth of a part, so that the others can
  // share the end of a late thread's part, and their shares a quarter of that.
  const size_t per_part = (count / parts + 63) / 64 * 64;
  const size_t unit = std::bit_ceil(per_part / (size_t{1} << 31) + 1);
  const size_t step = std::clamp<size_t>(std::min(grain, (per_part + 7) / 8), 1, per_part);
  loop_ = Loop{&body,
               parts,
               unit,
               std::max<uint64_t>(step / unit, 1),
               std::max<uint64_t>(step / 4 / unit, 1),
               FloatControls::of_this_thread()};
  for (size_t k = 0; k < parts; ++k) {
    Part& part = parts_[k];
    part.first = begin + std::min(count, k * per_part);
    part.end = k + 1 == parts ? end : begin + std::min(count, (k + 1) * per_part);
    const uint64_t runs = (part.end - part.first + unit - 1) / unit;
    part.cursors.store(runs << 32, std::memory_order_relaxed);
  }
  failed_.store(false, std::memory_order_relaxed);
  failure_ = nullptr;
  const uint64_t number = number_of(announced_.load(std::memory_order_relaxed)) + 1;
  const uint64_t open = number << kNumberShift | parts << kPartsShift;
  announced_.store(open, std::memory_order_seq_cst);
  wake_sleepers();
  t_in_pool = true;
  take_steps(0);
  t_in_pool = false;
  // Every step is taken once the caller's own steps end: closed, and left by every thread that
  // entered, the loop has ended and its records are free again.
  announced_.store(open | kClosed, std::memory_order_seq_cst);
  join(number);
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace

void parallel_chunks(size_t begin, size_t end, size_t grain, base::FunctionRef<void(size_t, size_t)> body) {
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                    [&](const tbb::blocked_range<size_t>& chunk) { body(chunk.begin(), chunk.end()); });
}

bool arena_runs_alone() { return tbb::this_task_arena::max_concurrency() <= 1; }

void parallel_local_chunks(size_t begin, size_t end, size_t grain, base::FunctionRef<void(size_t, size_t)> body) {
  if (begin >= end) return;
  // A loop inside a part of the pool's loop runs where it is.
  if (t_in_pool) return body(begin, end);
  const size_t chunks = (end - begin + std::max<size_t>(grain, 1) - 1) / std::max<size_t>(grain, 1);
  const size_t parts =
      std::min({static_cast<size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1)), chunks, Pool::kMaxParts});
  if (parts <= 1) return body(begin, end);
  // oneTBB's workers (a loop inside one of its tasks) keep to oneTBB.
  if (tbb::this_task_arena::current_thread_index() > 0) return tbb_local_chunks(begin, end, grain, body);
  Pool& pool = Pool::instance();
  if (!pool.try_take()) return tbb_local_chunks(begin, end, grain, body);
  pool.run(begin, end, parts, grain, body);
}

}  // namespace vod_izodo
