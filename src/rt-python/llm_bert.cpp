// The encoder call of `NativeLLMEngine`: `bert_unsplit_forward` runs one encoder sample per row
// of the prompt batch, all submitted before any is awaited, and lays each sample's two scores
// per token out on the caller's padded grid, -1e10 wherever the mask held no token. Rows without
// a token-type row or a mask row, and rows the engine refuses, are refused before any sample
// runs.
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/async/task.h"
#include "generator/frontend/bert_submission.h"
#include "rt-python/blocking.h"
#include "rt-python/data_type.h"
#include "rt-python/llm_engine.h"
#include "rt-python/llm_errors.h"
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

Task<base::Result<ScoreGrid, GeneratorError>> unsplit_scores(const NativeLLMEnginePy& engine, generator::I32Matrix ids,
                                                             generator::I32Matrix types,
                                                             std::vector<std::vector<bool>> mask) {
  const std::uint64_t n = ids.rows();
  std::vector<std::vector<std::uint64_t>> positions(n);
  // Every row checked before any is submitted: a refused row leaves no sample running.
  std::vector<generator::BertForward> kept_samples;
  for (std::uint64_t i = 0; i < n && i < types.rows() && i < mask.size(); ++i) {
    KeptRow kept = kept_row(ids, types, mask[i], i);
    VL_CO_TRY(generator::check_bert_sample(*engine.generator, kept.sample));
    positions[i] = std::move(kept.positions);
    kept_samples.push_back(std::move(kept.sample));
  }
  if (kept_samples.size() < n)
    co_return base::unexpected(GeneratorError(generator::generator_error::EngineTerminated{}));
  std::vector<base::async::JoinHandle<base::Result<generator::BertReply, GeneratorError>>> samples;
  for (generator::BertForward& sample : kept_samples) {
    samples.push_back(base::async::spawn(generator::submit_bert_forward(engine.generator, std::move(sample))));
  }
  ScoreGrid grid{n, ids.cols(), std::vector<float>(n * ids.cols() * kScores, kMaskedScore)};
  for (std::uint64_t i = 0; i < n; ++i) {
    auto joining = samples[i].join();
    auto joined = co_await std::move(joining);
    if (!joined) base::panic(joined.error().message);
    if (!*joined) co_return base::unexpected(std::move(joined->error()));
    const auto scores = (*joined)->view();
    if (scores.shape[1] != kScores || scores.shape[0] != positions[i].size()) {
      co_return base::unexpected(GeneratorError(generator::generator_error::InternalError{
          fmt::format("the encoder gave {} rows of {} scores for a sample of {} tokens, not {} scores per token",
                      scores.shape[0], scores.shape[1], positions[i].size(), kScores)}));
    }
    for (std::uint64_t k = 0; k < positions[i].size(); ++k) {
      for (std::uint64_t s = 0; s < kScores; ++s) {
        grid.values[(i * grid.cols + positions[i][k]) * kScores + s] = scores.at({k, s});
      }
    }
  }
  co_return grid;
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

nb::object bert_unsplit_forward(nb::handle self, nb::handle inputs) {
  const NativeLLMEnginePy& engine = native_engine(self);
  TokenBatch types = extract_token_batch(inputs, "token_type_ids");
  TokenBatch ids = extract_token_batch(inputs, "input_ids");
  std::vector<std::vector<bool>> mask = extract_attention_mask(inputs);
  check_row_count("token_type_ids", types.ids.rows(), ids.ids.rows());
  check_row_count("attention_mask", mask.size(), ids.ids.rows());
  auto grid = block_on_released(*engine.runtime,
                                unsplit_scores(engine, std::move(ids.ids), std::move(types.ids), std::move(mask)));
  if (!grid) raise_generator_error(grid.error());
  return score_array(std::move(*grid), ids.batched);
}

}  // namespace

void bind_encoder_methods(nb::handle cls) {
  nb::setattr(cls, "bert_unsplit_forward",
              nb::cpp_function(&bert_unsplit_forward, nb::is_method(), nb::scope(cls), nb::name("bert_unsplit_forward"),
                               nb::arg("inputs")));
  set_method_signature(cls, "bert_unsplit_forward", "($self, inputs)");
}

}  // namespace rt_python
