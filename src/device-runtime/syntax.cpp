/*
 * Nests statements into larger ones by moving them into child lists, which PertStmt::seq and
 * PertStmt::par turn into blocks. Both builders pass each block through one helper that turns a
 * statement error into a DeviceError, so the first block that fails ends the build with that
 * error.
 */
#include "device-runtime/syntax.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace device_runtime::syntax {

using pert_ipc::PertInst;
using pert_ipc::PertStmt;

namespace {

base::Result<PertStmt, DeviceError> block(base::Result<PertStmt, pert_ipc::StmtError> built) {
  if (!built) return base::unexpected(DeviceError(base::Report(built.error())));
  return std::move(*built);
}

// Moves both statements in, where a braced initializer list would copy them.
std::vector<PertStmt> pair_of(PertStmt first, PertStmt second) {
  std::vector<PertStmt> pair;
  pair.reserve(2);
  pair.push_back(std::move(first));
  pair.push_back(std::move(second));
  return pair;
}

}  // namespace

base::Result<PertStmt, DeviceError> seq(std::vector<std::pair<PertStmt, PertStmt>> steps) {
  std::vector<PertStmt> children;
  // The front() and back() calls below need at least one step.
  if (steps.empty()) return block(PertStmt::seq(std::move(children)));
  children.reserve(steps.size() + 1);
  children.push_back(std::move(steps.front().first));
  // Three steps give h0, par[t0, h1], par[t1, h2], t2: one child more than there are steps. A
  // single step skips the loop and gives seq[h0, t0].
  for (size_t i = 1; i < steps.size(); ++i) {
    children.push_back(
        VL_TRY(block(PertStmt::par(pair_of(std::move(steps[i - 1].second), std::move(steps[i].first))))));
  }
  children.push_back(std::move(steps.back().second));
  return block(PertStmt::seq(std::move(children)));
}

base::Result<std::vector<PertStmt>, DeviceError> synchronize(std::vector<PertStmt> stmts,
                                                             const std::vector<device_id::DeviceId>& devices,
                                                             size_t leader, uint64_t value) {
  if (stmts.size() != devices.size()) {
    base::panic_assert_eq_failed(fmt::format("{}", stmts.size()), fmt::format("{}", devices.size()));
  }
  // Two empty lists pass the length check but are refused here, since leader 0 is not below 0.
  if (leader >= devices.size()) {
    return base::unexpected(DeviceError(
        base::Report(fmt::format("the leader of a synchronized run is device {} of {}", leader, devices.size()))));
  }
  std::vector<PertStmt> programs;
  programs.reserve(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    std::vector<PertStmt> children;
    if (i == leader) {
      // With one device this adds nothing, and the leader's program is just seq[its statement].
      for (size_t j = 0; j < devices.size(); ++j) {
        if (j != leader) children.push_back(PertInst::with_len_6(devices[j], value));
      }
    } else {
      children.push_back(PertInst::with_len_3(value));
    }
    // The statement goes last, so that no device runs its own work before its notifications or its
    // await.
    children.push_back(std::move(stmts[i]));
    programs.push_back(VL_TRY(block(PertStmt::seq(std::move(children)))));
  }
  return programs;
}

}  // namespace device_runtime::syntax
