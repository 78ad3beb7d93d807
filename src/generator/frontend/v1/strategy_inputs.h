// What the front end hands a decoding strategy of one sample.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "generator/frontend/sample_exchange.h"
#include "generator/sampling_params.h"
#include "generator/scheduler/i32_matrix.h"
#include "generator/streaming/output_sink.h"

namespace generator {

struct StrategyInputs {
  SampleExchange exchange;
  SamplingParams params;
  std::vector<std::int32_t> eos_token_ids;
  // [1, prompt length].
  I32Matrix prompt;
  std::unique_ptr<OutputSink> sink;
};

}  // namespace generator
