// The fetch sequencer that reads a vector-engine pass's input when the pass simulates its valid
// count by branches: the sequencer's innermost axis is labelled "last_axis", the axis the
// padded-tiles part of the branch program names, and the program travels with it.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/ve_pass/valid_counts.h"

namespace npu_ir {

struct ValidCountFetchSequencer {
  FetchSequencer fetch;
  ValidCountBranchProgram program;
  friend bool operator==(const ValidCountFetchSequencer&, const ValidCountFetchSequencer&) = default;
};
VL_RECORD(ValidCountFetchSequencer, "ValidCountFetchSequencer", fetch, program)

// A copy of `existing`, or a new sequencer that walks `shape` in the order of the pass's
// input_shape (its InSlice class stream-packed) fetching `type` as input_element_type; its
// first axis equal to its innermost one labelled "last_axis"; with the pass's branch program
// for `shape` and `type`. Errors: those of the branch program, of the packing and of the
// sequencer's construction, and a sequencer without axes.
base::Result<ValidCountFetchSequencer, base::Report> valid_count_fetch_sequencer(
    const VePass& pass, const FetchSequencer* existing, const npu_ir_common::MultiShape& shape,
    const npu_ir_common::ElementType& type);

}  // namespace npu_ir
