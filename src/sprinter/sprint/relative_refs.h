// The references a unit's failure makes to its own arguments: relative ones, tagged INPUT or
// OUTPUT with the argument's position, which the sprint that ran the unit replaces by the
// references of the tensors it handed over.
#pragma once

#include <vector>

#include "sprinter/errors/sprint_errors.h"

namespace sprinter {

// A relative reference of a unit's argument (tag INPUT or OUTPUT with the position) replaced
// by the reference of that argument; every other reference, and a position beyond the lists,
// stays.
TensorRef resolve_relative(TensorRef ref, const std::vector<TensorRef>& inputs, const std::vector<TensorRef>& outputs);
// The error with its relative references resolved (in Alloc, Copy and CannotLock).
SupertaskError resolve_relative(SupertaskError error, const std::vector<TensorRef>& inputs,
                                const std::vector<TensorRef>& outputs);

}  // namespace sprinter
