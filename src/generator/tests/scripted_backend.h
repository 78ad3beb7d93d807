// Test support: a forward pass of a tiny checkable decoder, run by the engine in place of the
// backend's. It keeps a KV store of one token per block and writes each fed token at its
// new_key_location. A fed token's logits row is one-hot at toy_token(every token its row sees:
// the cached ones read back through the past indices where the mask is true, then the fed ones
// up to itself; in the beam layout its group's prompt, then its own decode places); a padding
// position (its mask hides it from itself) gets a zero row. Its twin,
// toy_greedy, is the greedy decoding a correct engine must reproduce: a wrong block, index
// order, mask or chunk changes the tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "base/async/task.h"
#include "generator/scheduler/scheduler_loop.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator::test {

inline std::int32_t toy_token(std::span<const std::int32_t> seen) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const std::int32_t t : seen) h = (h ^ static_cast<std::uint64_t>(t + 1)) * 1099511628211ULL;
  return static_cast<std::int32_t>(h % kVocab);
}

inline std::vector<std::int32_t> toy_greedy(std::vector<std::int32_t> prompt, std::uint64_t steps) {
  std::vector<std::int32_t> out;
  for (std::uint64_t i = 0; i < steps; ++i) {
    out.push_back(toy_token(prompt));
    prompt.push_back(out.back());
  }
  return out;
}

struct ToyBackend {
  std::mutex mutex;
  std::vector<std::int32_t> store;
  std::map<PipelineId, PipelineInfo> pipelines;
  // Slept by each pass, to let passes overlap.
  std::chrono::microseconds pace{0};
  std::size_t passes = 0;
  // The logit of the chosen token (a large one makes the softmax one-hot).
  float peak = 1.0F;
  // A draft model's pipelines: they keep their own KV store, and where the row sees a multiple
  // of three tokens their token is the next one after the target's.
  std::set<PipelineId> draft_pipelines;
  std::vector<std::int32_t> draft_store;
  std::size_t draft_passes = 0;
};

template <class T>
const T* host_data(const UntypedShapedTensor& tensor) {
  auto view = tensor.buffer.try_read_host();
  return reinterpret_cast<const T*>(view->bytes().data()) + tensor.offset;
}

inline void toy_pass(ToyBackend& toy, const PipelineInfo& pipeline, const std::vector<UntypedShapedTensor>& in,
                     const sprinter::Buffer& logits) {
  const std::lock_guard lock(toy.mutex);
  ++toy.passes;
  const bool draft = toy.draft_pipelines.contains(pipeline.id);
  toy.draft_passes += draft ? 1 : 0;
  std::vector<std::int32_t>& store = draft ? toy.draft_store : toy.store;
  const auto token_of = [&](std::span<const std::int32_t> seen) {
    const std::int32_t token = toy_token(seen);
    return draft && seen.size() % 3 == 0 ? (token + 1) % static_cast<std::int32_t>(kVocab) : token;
  };
  auto out_view = logits.try_write_host();
  auto* out = reinterpret_cast<float*>(out_view->mutable_bytes().data());
  std::memset(out, 0, out_view->mutable_bytes().size());
  const auto* ids = host_data<std::int32_t>(in[0]);
  const auto* mask = host_data<std::uint8_t>(in[1]);
  const auto* keys = host_data<std::int32_t>(in[in.size() - 2]);
  if (pipeline.is_prefill) {
    const std::uint64_t width = in[0].shape[1];
    std::vector<std::int32_t> seen;
    // Column j holds token L-1-j; the mask shows column j to itself while j < L.
    std::uint64_t len = 0;
    while (len < width && mask[len * width + len] != 0) ++len;
    for (std::uint64_t t = 0; t < len; ++t) {
      seen.push_back(ids[len - 1 - t]);
      store.at(static_cast<std::size_t>(keys[len - 1 - t])) = ids[len - 1 - t];
    }
    if (len > 0) out[token_of(seen)] = toy.peak;
    return;
  }
  if (pipeline.metadata.tensors.inputs.contains("past_valid_key_prompt_indices")) {
    // The beam layout: row r sees its group's prompt (the group of nbeam = batch / groups
    // rows), then its own decode places, then the fed token in the mask's last column.
    const auto* prompt = host_data<std::int32_t>(in[3]);
    const auto* own = host_data<std::int32_t>(in[4]);
    const std::uint64_t rows = in[0].shape[0];
    const std::uint64_t attention = in[1].shape[1];
    const std::uint64_t decode = in[4].shape[0] / rows;
    const std::uint64_t shared = attention - 1 - decode;
    const std::uint64_t beams = shared == 0 ? 1 : rows / (in[3].shape[0] / shared);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint8_t* row_mask = mask + r * attention;
      if (row_mask[attention - 1] == 0) continue;
      std::vector<std::int32_t> seen;
      for (std::uint64_t c = 0; c < shared; ++c) {
        if (row_mask[c] != 0) seen.push_back(store.at(static_cast<std::size_t>(prompt[(r / beams) * shared + c])));
      }
      for (std::uint64_t c = 0; c < decode; ++c) {
        if (row_mask[shared + c] != 0) seen.push_back(store.at(static_cast<std::size_t>(own[r * decode + c])));
      }
      seen.push_back(ids[r]);
      store.at(static_cast<std::size_t>(keys[r])) = ids[r];
      out[r * kVocab + token_of(seen)] = toy.peak;
    }
    return;
  }
  const auto* past = host_data<std::int32_t>(in[3]);
  const std::uint64_t rows = in[0].shape[0];
  const std::uint64_t fed = in[0].shape[1];
  const std::uint64_t cache = pipeline.bucket.kv_cache_size;
  const std::uint64_t width = cache + fed;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::vector<std::int32_t> seen;
    for (std::uint64_t c = 0; c < cache; ++c) {
      if (mask[(r * fed) * width + c] != 0) seen.push_back(store.at(static_cast<std::size_t>(past[r * cache + c])));
    }
    for (std::uint64_t j = 0; j < fed; ++j) {
      if (mask[(r * fed + j) * width + cache + j] == 0) break;
      const std::int32_t token = ids[r * fed + j];
      seen.push_back(token);
      store.at(static_cast<std::size_t>(keys[r * fed + j])) = token;
      out[(r * fed + j) * kVocab + token_of(seen)] = toy.peak;
    }
  }
}

inline base::async::Task<ForwardOutcome> toy_forward(std::shared_ptr<ToyBackend> toy, ForwardTaskContext context) {
  if (toy->pace.count() > 0) {
    auto pause = base::async::sleep_for(toy->pace);
    co_await std::move(pause);
  }
  const PipelineInfo& pipeline = toy->pipelines.at(context.action.pipeline_id);
  const auto& inputs = std::get<std::vector<UntypedShapedTensor>>(context.inputs);
  std::vector<sprinter::Buffer> outputs = context.buffers.front();
  toy_pass(*toy, pipeline, inputs, outputs.at(0));
  const llm_common::TensorMetadata& meta = pipeline.metadata.tensors.outputs.at("logits");
  std::vector<UntypedShapedTensor> done;
  done.push_back({meta.shape, 0, {}, outputs.at(0)});
  co_return ForwardOutcome(std::move(done));
}

inline ForwardRunner toy_runner(std::shared_ptr<ToyBackend> toy) {
  return [toy](ForwardTaskContext context, std::optional<sprinter::ForwardTracingMeta>) {
    return toy_forward(toy, std::move(context));
  };
}

}  // namespace generator::test
