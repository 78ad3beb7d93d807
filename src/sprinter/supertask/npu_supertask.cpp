#include "sprinter/supertask/npu_supertask.h"

#include <iterator>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "sprinter/program/run.h"

namespace sprinter {

namespace {

// The locks moved out into a list of their own, leaving none behind.
template <class Lock, size_t N>
std::vector<Lock> moved_out(boost::container::small_vector<Lock, N>& locks) {
  std::vector<Lock> list(std::make_move_iterator(locks.begin()), std::make_move_iterator(locks.end()));
  locks.clear();
  return list;
}

}  // namespace

StartedRun NpuSupertask::run(RunArgs& args) const { return run_program(args); }

base::async::Task<base::Result<void, SupertaskError>> NpuSupertask::run_program(RunArgs& args) const {
  // Named before the await: see "Note: awaited temporaries" in base/async/task.h.
  base::async::Task<base::Result<void, SupertaskError>> running =
      sprinter::run(unit_, moved_out(args.inputs), moved_out(args.outputs));
  co_return co_await std::move(running);
}

std::optional<std::string> NpuSupertask::debug_text() const { return base::debug_string(*unit_); }

std::optional<std::string> NpuSupertask::pretty_debug_text() const { return base::pretty_debug_string(*unit_); }

}  // namespace sprinter
