// The flit and skip lengths of a store into the vector register file.
#include <fmt/format.h>

#include "base/arith.h"
#include "npu-ir/tu_commands/command.h"

namespace npu_ir {

uint64_t CommandStoVrf::flit_size() const { return execution_context.fetch_network_width(); }

base::Result<uint64_t, base::Report> CommandStoVrf::write_skip_size() const {
  const std::optional<uint64_t> size = base::checked_mul(write_skip_flit_count, flit_size());
  if (!size) {
    return base::unexpected(base::Report(
        fmt::format("{} skipped flits of {} elements exceed 64 bits", write_skip_flit_count, flit_size())));
  }
  return *size;
}

}  // namespace npu_ir
