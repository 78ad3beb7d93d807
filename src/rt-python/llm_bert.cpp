// The encoder calls of `NativeLLMEngine`, each running one encoder sample per row of the prompt
// batch, all submitted before any is awaited: `bert_forward` answers each row with the span of
// its kept tokens from the highest first score to the highest second score, and
// `bert_unsplit_forward` lays each sample's two scores per token out on the caller's padded
// grid, -1e10 wherever the mask held no token. Rows without a token-type row or a mask row, and
// rows the engine refuses, are refused before any sample runs.
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/async/task.h"
#include "base/function_ref.h"
#include "generator/frontend/bert_submission.h"
#include "generator/kernels/logits_kernels.h"
#include "rt-python/blocking.h"
#include "rt-python/data_type.h"
#include "rt-python/llm_engine.h"
#include "rt-python/llm_errors.h"
#include "rt-python/llm_outputs.h"
#include "rt-python/llm_prompts.h"
#include "rt-python/numpy_api.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {

using base::async::Task;
using generator::GeneratorError;

constexpr float kMaskedScore = -1e10F;
constexpr std::uint64_t kScores = 2;

struct ScoreGrid {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<float> values;
};

struct KeptRow {
  generator::BertForward sample;
  std::vector<std::uint64_t> positions;
};

// The ids of the row where its mask (paired up to the shorter row) is true and the columns
// they stand at, and the token types kept the same way; counts that differ are the sample's
// refusal.
KeptRow kept_row(const generator::I32Matrix& ids, const generator::I32Matrix& types, const std::vector<bool>& mask,
                 std::uint64_t row) {
  KeptRow kept;
  for (std::uint64_t c = 0; c < std::min<std::uint64_t>(ids.cols(), mask.size()); ++c) {
    if (!mask[c]) continue;
    kept.sample.input_ids.push_back(ids.at(row, c));
    kept.positions.push_back(c);
  }
  for (std::uint64_t c = 0; c < std::min<std::uint64_t>(types.cols(), mask.size()); ++c) {
    if (mask[c]) kept.sample.token_type_ids.push_back(types.at(row, c));
  }
  return kept;
}

// The three batches of an encoder call, read in the call's order (the first failing read
// decides the error), with a token-type row and a mask row for every row of ids.
struct EncoderBatch {
  TokenBatch ids;
  TokenBatch types;
  std::vector<std::vector<bool>> mask;
};

EncoderBatch read_encoder_batch(nb::handle inputs, bool ids_first) {
  EncoderBatch batch;
  if (ids_first) batch.ids = extract_token_batch(inputs, "input_ids");
  batch.types = extract_token_batch(inputs, "token_type_ids");
  if (!ids_first) batch.ids = extract_token_batch(inputs, "input_ids");
  batch.mask = extract_attention_mask(inputs);
  check_row_count("token_type_ids", batch.types.ids.rows(), batch.ids.ids.rows());
  check_row_count("attention_mask", batch.mask.size(), batch.ids.ids.rows());
  return batch;
}

using SampleScores =
    base::FunctionRef<void(std::uint64_t index, const KeptRow& row, generator::ArrayView<const float, 2> scores)>;

// One sample's answer copied out of the pooled output at once, in its own task: a reply kept
// until its row's turn would hold the pool's buffers, and with more finished rows waiting than
// the pool has buffers the engine could serve no earlier row.
Task<base::Result<ScoreGrid, GeneratorError>> owned_scores(std::shared_ptr<generator::HFCompatGenerator> engine,
                                                           generator::BertForward sample) {
  auto submitting = generator::submit_bert_forward(std::move(engine), std::move(sample));
  base::Result<generator::BertReply, GeneratorError> reply = co_await std::move(submitting);
  if (!reply) co_return base::unexpected(std::move(reply).error());
  const auto view = reply->view();
  ScoreGrid owned{view.shape[0], view.shape[1], {}};
  owned.values.reserve(owned.rows * owned.cols);
  for (std::uint64_t r = 0; r < owned.rows; ++r) {
    for (std::uint64_t c = 0; c < owned.cols; ++c) owned.values.push_back(view.at({r, c}));
  }
  co_return owned;
}

// One encoder sample per row, every row checked before any is submitted (a refused row leaves no
// sample running); each sample's scores, two per kept token, handed to `take` in row order.
Task<base::Result<void, GeneratorError>> run_rows(const NativeLLMEnginePy& engine, const generator::I32Matrix& ids,
                                                  const generator::I32Matrix& types,
                                                  const std::vector<std::vector<bool>>& mask, SampleScores take) {
  const std::uint64_t n = ids.rows();
  std::vector<KeptRow> rows;
  // The batch's reader made sure of a token-type row and a mask row for every row.
  for (std::uint64_t i = 0; i < n; ++i) {
    KeptRow kept = kept_row(ids, types, mask[i], i);
    VL_CO_TRY(generator::check_bert_sample(*engine.generator, kept.sample));
    rows.push_back(std::move(kept));
  }
  std::vector<base::async::JoinHandle<base::Result<ScoreGrid, GeneratorError>>> samples;
  for (const KeptRow& row : rows) samples.push_back(base::async::spawn(owned_scores(engine.generator, row.sample)));
  for (std::uint64_t i = 0; i < n; ++i) {
    auto joining = samples[i].join();
    auto joined = co_await std::move(joining);
    if (!joined) base::panic(joined.error().message);
    if (!*joined) co_return base::unexpected(std::move(joined->error()));
    const ScoreGrid& scores = **joined;
    if (scores.cols != kScores || scores.rows != rows[i].positions.size()) {
      co_return base::unexpected(GeneratorError(generator::generator_error::InternalError{
          fmt::format("the encoder gave {} rows of {} scores for a sample of {} tokens, not {} scores per token",
                      scores.rows, scores.cols, rows[i].positions.size(), kScores)}));
    }
    take(i, rows[i], {scores.values.data(), {scores.rows, scores.cols}, {static_cast<std::int64_t>(scores.cols), 1}});
  }
  co_return base::Result<void, GeneratorError>{};
}

// Each sample's scores at its kept positions of the grid.
struct LayOut {
  ScoreGrid* grid;
  void operator()(std::uint64_t i, const KeptRow& row, generator::ArrayView<const float, 2> scores) const {
    for (std::uint64_t k = 0; k < row.positions.size(); ++k) {
      for (std::uint64_t s = 0; s < kScores; ++s) {
        grid->values[(i * grid->cols + row.positions[k]) * kScores + s] = scores.at({k, s});
      }
    }
  }
};

Task<base::Result<ScoreGrid, GeneratorError>> unsplit_scores(const NativeLLMEnginePy& engine, EncoderBatch batch) {
  const generator::I32Matrix& ids = batch.ids.ids;
  ScoreGrid grid{ids.rows(), ids.cols(), std::vector<float>(ids.rows() * ids.cols() * kScores, kMaskedScore)};
  const LayOut lay_out{&grid};
  auto running = run_rows(engine, ids, batch.types.ids, batch.mask, lay_out);
  base::Result<void, GeneratorError> ran = co_await std::move(running);
  if (!ran) co_return base::unexpected(std::move(ran).error());
  co_return grid;
}

// Per row, the kept ids from the token of the highest first score through the token of the
// highest second score (by the engine's argmax over the kept tokens); none when the end comes
// before the start.
struct SpanOf {
  std::vector<generator::NativeRequestOutput>* outputs;
  void operator()(std::uint64_t i, const KeptRow& row, generator::ArrayView<const float, 2> scores) const {
    const std::vector<std::uint64_t> peaks = generator::argmax_size_indices(scores, 0);
    // One score row per kept id, which run_rows checked: both peaks lie within the kept ids.
    const std::vector<std::int32_t>& kept = row.sample.input_ids;
    generator::NativeCompletionOutput completion;
    if (peaks[0] <= peaks[1]) {
      completion.token_ids.assign(kept.begin() + static_cast<std::ptrdiff_t>(peaks[0]),
                                  kept.begin() + static_cast<std::ptrdiff_t>(peaks[1]) + 1);
    }
    (*outputs)[i].outputs.push_back(std::move(completion));
  }
};

Task<base::Result<std::vector<generator::NativeRequestOutput>, GeneratorError>> answer_spans(
    const NativeLLMEnginePy& engine, EncoderBatch batch) {
  std::vector<generator::NativeRequestOutput> outputs(batch.ids.ids.rows());
  const SpanOf span_of{&outputs};
  auto running = run_rows(engine, batch.ids.ids, batch.types.ids, batch.mask, span_of);
  base::Result<void, GeneratorError> ran = co_await std::move(running);
  if (!ran) co_return base::unexpected(std::move(ran).error());
  co_return outputs;
}

// A float32 array of its own: of the whole grid, or of its first row.
nb::object score_array(ScoreGrid grid, bool batched) {
  auto owned = std::make_unique<std::vector<float>>(std::move(grid.values));
  float* data = owned->data();
  const nb::capsule owner(owned.release(), [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
  std::vector<std::uint64_t> shape{grid.rows, grid.cols, kScores};
  if (!batched) shape.erase(shape.begin());
  const int type_number = data_type_info(DataType::FLOAT32).numpy->type_number;
  return numpy_array_over(type_number, data, shape, nullptr, owner).attr("copy")();
}

// The call's outcome, waited for with the interpreter lock released; an engine error raised.
template <class T>
T outcome_of(const NativeLLMEnginePy& engine, Task<base::Result<T, GeneratorError>> call) {
  base::Result<T, GeneratorError> done = block_on_released(*engine.runtime, std::move(call));
  if (!done) raise_generator_error(done.error());
  return std::move(*done);
}

nb::object bert_unsplit_forward(nb::handle self, nb::handle inputs) {
  const NativeLLMEnginePy& engine = native_engine(self);
  EncoderBatch batch = read_encoder_batch(inputs, false);
  const bool batched = batch.ids.batched;
  return score_array(outcome_of(engine, unsplit_scores(engine, std::move(batch))), batched);
}

nb::object bert_forward(nb::handle self, nb::handle inputs) {
  const NativeLLMEnginePy& engine = native_engine(self);
  EncoderBatch batch = read_encoder_batch(inputs, true);
  const bool batched = batch.ids.batched;
  return request_outputs_into_py(outcome_of(engine, answer_spans(engine, std::move(batch))), batched);
}

}  // namespace

void bind_encoder_methods(nb::handle cls) {
  nb::setattr(cls, "bert_forward",
              nb::cpp_function(&bert_forward, nb::is_method(), nb::scope(cls), nb::name("bert_forward"),
                               nb::arg("inputs").none()));
  set_method_signature(cls, "bert_forward", "($self, inputs)");
  nb::setattr(cls, "bert_unsplit_forward",
              nb::cpp_function(&bert_unsplit_forward, nb::is_method(), nb::scope(cls), nb::name("bert_unsplit_forward"),
                               nb::arg("inputs").none()));
  set_method_signature(cls, "bert_unsplit_forward", "($self, inputs)");
}

}  // namespace rt_python
