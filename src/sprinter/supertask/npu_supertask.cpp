#include "sprinter/supertask/npu_supertask.h"

#include <utility>
#include <vector>

#include "base/debug.h"
#include "sprinter/program/run.h"

namespace sprinter {

StartedRun NpuSupertask::run(RunArgs& args) const { return run_program(args); }

base::async::Task<base::Result<void, SupertaskError>> NpuSupertask::run_program(RunArgs& args) const {
  // Named before the await: see "Note: awaited temporaries" in base/async/task.h.
  base::async::Task<base::Result<void, SupertaskError>> running =
      sprinter::run(unit_, std::move(args.inputs), std::move(args.outputs));
  co_return co_await std::move(running);
}

std::optional<std::string> NpuSupertask::debug_text() const { return base::debug_string(*unit_); }

}  // namespace sprinter
