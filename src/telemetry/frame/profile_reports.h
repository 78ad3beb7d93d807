// The queries behind the printed reports of a recorded profile. Spans of the NPU device have
// the category "npu" (executions, tasks, instructions, loads and stores, with pe_index,
// execution_index and, for instructions, instruction_index); host runtime spans have
// "Runtime" (the "Inference" span of each inference, external operators with an
// operator_index). Every query reads the columns it names and fails with the reason when one
// is missing or of another type.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "telemetry/frame/frame.h"

namespace telemetry::frame {

// The profile table as read from its records: the column "dur" = "end" - "start" added.
base::Result<Frame, std::string> with_duration(const Frame& records);

// One row per operator name of the "npu" spans other than "Task", "Load" and "Store": name,
// "average_elapsed (ns)" (mean of dur), "count"; by descending mean.
base::Result<Frame, std::string> npu_operators(const Frame& frame);
// One row per "npu" span without instruction_index and each (pe_index, execution_index)
// group of the spans directly inside it other than executions, loads and stores: trace_id,
// span_id, pe_index, execution_index, "NPU Total" (its dur), "NPU Run" (the inner spans' dur
// summed), "NPU IoWait" (Total - Run, negative when inner spans overlap).
base::Result<Frame, std::string> npu_executions(const Frame& frame);
// The "Runtime" spans with an operator_index: trace_id, span_id, thread.id, name,
// operator_index, dur; in frame order.
base::Result<Frame, std::string> external_operators(const Frame& frame);
// The "Runtime" spans named "Inference": trace_id, span_id, thread.id, dur; in frame order.
base::Result<Frame, std::string> inferences(const Frame& frame);

// Descriptive statistics of a numeric column: a column "describe" of labels ("count",
// "null_count", "mean", "std", "min", each percentile as "50%", "99.9%", "max") and a Float64
// column of the same name as the input holding the values. Percentiles interpolate linearly;
// std has one degree of freedom. A column without values is an error.
base::Result<Frame, std::string> describe(const Frame& frame, const std::string& column,
                                          const std::vector<double>& percentiles);

// The inference latency summary printed from the "dur" of the inference spans.
base::Result<std::string, std::string> inference_summary(const Frame& frame);

}  // namespace telemetry::frame
