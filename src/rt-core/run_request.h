// One call of a runner as one value: its inputs in the model's input order, or by name, and
// all of the model's outputs in its order, or those named, in the order of the names. The
// Python binding builds it and the runner takes it whole, so a new parameter of a call is a
// field here, not another pair of entries.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt-common/rt_buffer.h"

namespace rt_core {

struct RunRequest {
  std::vector<rt_common::RtBuffer> inputs;
  // The name of each of `inputs`, when they are given by name.
  std::optional<std::vector<std::string>> input_names;
  // The outputs asked for by name; all of them without.
  std::optional<std::vector<std::string>> output_names;

  // Inputs in the model's order, every output (converts, so that a call reads run(buffers)).
  RunRequest(std::vector<rt_common::RtBuffer> positional) : inputs(std::move(positional)) {}
  RunRequest(std::vector<rt_common::RtBuffer> buffers, std::optional<std::vector<std::string>> names,
             std::optional<std::vector<std::string>> outputs)
      : inputs(std::move(buffers)), input_names(std::move(names)), output_names(std::move(outputs)) {}

  // Inputs by name and the outputs named.
  static RunRequest named(std::vector<std::pair<std::string, rt_common::RtBuffer>> named_inputs,
                          std::vector<std::string> outputs);
};

}  // namespace rt_core
