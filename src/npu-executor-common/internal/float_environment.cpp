#include "npu-executor-common/internal/float_environment.h"

#include <tbb/task_arena.h>

namespace npu_executor_common {

namespace {

thread_local int t_entry_depth = 0;

// Initialised under the fixed environment: oneTBB captures the floating-point settings of the
// thread that initialises an arena and applies them on every thread for each task of the arena.
tbb::task_arena& executor_arena() {
  static tbb::task_arena arena;
  static const bool initialised = [] {
    const FixedFloatEnvironment fixed;
    arena.initialize();
    return true;
  }();
  (void)initialised;
  return arena;
}

struct EntryDepth {
  EntryDepth() { ++t_entry_depth; }
  ~EntryDepth() { --t_entry_depth; }
  EntryDepth(const EntryDepth&) = delete;
  EntryDepth& operator=(const EntryDepth&) = delete;
};

}  // namespace

namespace float_environment_detail {

bool inside_entry() noexcept { return t_entry_depth > 0; }

void run_in_entry(base::FunctionRef<void()> body) {
  tbb::task_arena& arena = executor_arena();
  const FixedFloatEnvironment fixed;
  const EntryDepth depth;
  arena.execute([&] { body(); });
}

void run_in_serial_entry(base::FunctionRef<void()> body) {
  const FixedFloatEnvironment fixed;
  const EntryDepth depth;
  body();
}

void run_in_arena(base::FunctionRef<void()> body) {
  executor_arena().execute([&] { body(); });
}

}  // namespace float_environment_detail

}  // namespace npu_executor_common
