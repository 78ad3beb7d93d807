// Short builders of on-card program statements for the tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "pert-ipc/insts.h"
#include "pert-ipc/stmt.h"

namespace device_runtime::pert_statements {

inline pert_ipc::PertStmt sleep(uint32_t duration) { return pert_ipc::PertStmt::inst(pert_ipc::inst::Sleep{duration}); }
// seq returns a result that may be a refusal. Taking value() here lets builders nest, but leaves
// the caller no error to check.
inline pert_ipc::PertStmt seq(std::vector<pert_ipc::PertStmt> children) {
  return pert_ipc::PertStmt::seq(std::move(children)).value();
}
// Unwraps like seq, so pass only children that par accepts.
inline pert_ipc::PertStmt par(std::vector<pert_ipc::PertStmt> children) {
  return pert_ipc::PertStmt::par(std::move(children)).value();
}

}  // namespace device_runtime::pert_statements
