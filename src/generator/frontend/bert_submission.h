// The submission of one encoder (BERT) sample: checked, given a sample permit and an id, sent
// to the scheduler loop, and answered with its rows of the model's output.
#pragma once

#include <memory>

#include "base/async/task.h"
#include "base/result.h"
#include "generator/scheduler/engine.h"

namespace generator {

// The checks of a sample, in order: EngineTerminated when the channel is closed;
// UnsupportedInput when the engine's model is not encoder-only, the two arrays differ in
// length, the sample has no token, or no
// compiled bucket holds it ("Cannot find pipeline bucket for BERT request of size {}"). A call
// of several samples checks them all before it submits any.
base::Result<void, GeneratorError> check_bert_sample(const HFCompatGenerator& engine, const BertForward& sample);

// The sample checked (its refusal reaches this caller only), then submitted; EngineTerminated
// when the loop ends without answering.
base::async::Task<base::Result<BertReply, GeneratorError>> submit_bert_forward(
    std::shared_ptr<HFCompatGenerator> engine, BertForward sample);

}  // namespace generator
