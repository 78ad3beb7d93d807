// The names of a built sprint as the registry of sprint names serves them: the sprint's own
// name and those of its named supertasks and tensors, keyed by their references.
#pragma once

#include <memory>

#include "sprinter/diagnostics/sprint_names.h"
#include "sprinter/sprint/builder.h"

namespace sprinter {

std::shared_ptr<const SprintNames> names_record(const SprintBuilder& builder);

}  // namespace sprinter
