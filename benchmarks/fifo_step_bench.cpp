// One FIFO scheduling step of a 128-row decode batch: the step routes 128 prebuilt Decode
// messages, merges them into the batch-128 bucket and writes its inputs (`schedule`, which
// assigns), then cuts the batch's logits into the 128 replies (`handle_output`). Beside it a
// plain loop does the same memsets and memcpys into the same buffers: per row the token, the
// mask, the position, the cached blocks of keys and values, the new block, and the reply's
// block. Messages are built and replies taken outside the timed part, which is timed by hand
// with the steady clock: the library's pause and resume read the thread's CPU clock (a system
// call) on each side and would add about 3 us to every step.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/event.h"
#include "generator/scheduler/fifo_policy.h"
#include "generator/tests/scheduler_fixtures.h"

namespace {

using namespace generator;

constexpr std::uint64_t kBatch = 128;
constexpr std::uint64_t kAttention = 256;
constexpr std::uint64_t kPrompt = 32;
const sprinter::Device kDevice = sprinter::NpuDevice{0, 0, 3};

struct FifoRig {
  PreparedModels models{test::model_table({test::prefill_pipeline(0, 1, 64),
                                           test::decode_pipeline(1, kBatch, kAttention, kAttention - 1)},
                                          {kDevice}, attention_kind::DecoderOnlyPagedAttention{}),
                        std::nullopt};
  DecoderOnlyInterface interface = DecoderOnlyInterface::create(models);
  BufferPool pool = *BufferPool::build(models.models, 4);
  FifoPolicy policy = *FifoPolicy::create(
      models.models, kBatch * 200 + 1024,
      std::make_shared<const HfConfig>(*HfConfig::parse(R"({"max_position_embeddings": 2048})")),
      SchedulerConfig{.npu_queue_limit = 2, .max_processing_samples = 256}, models.models.at(0).attention);
  // Per sample: its prompt's blocks and the block its last decode took.
  std::vector<I32Matrix> prompt_blocks;
  std::vector<std::int32_t> last_blocks;

  DecoderOutput output_of(const DecoderAction& action) const {
    const PipelineInfo& p = models.models.at(0).pipelines.at(action.pipeline_id);
    const llm_common::TensorMetadata& meta = p.metadata.tensors.outputs.at("logits");
    return {LogitsTensor::from_host_buffer({meta.shape, 0, {}, action.buffers.outputs.at(0)}), action.pipeline_id};
  }
  void release(const DecoderAction& action) {
    pool.release_buffers({action.pipeline_id, action.device, action.buffers.permit});
  }

  // Every sample prefilled, its prompt's blocks kept.
  FifoRig() {
    base::log::set_max_level(base::log::LevelFilter::Warn);
    std::vector<PendingRequest<Prefill>> prefills;
    std::vector<RequestMessage> messages;
    for (SampleId id = 1; id <= kBatch; ++id) {
      prefills.push_back(test::prefill_request(id, std::vector<std::int32_t>(kPrompt, 5), 100));
      messages.emplace_back(std::move(prefills.back().request));
    }
    prompt_blocks.assign(kBatch, I32Matrix());
    while (true) {
      std::vector<DecoderAction> actions = policy.schedule(std::move(messages), interface, pool);
      messages.clear();
      if (actions.empty()) break;
      for (DecoderAction& action : actions) {
        const std::vector<SampleId> ids = action.meta.sample_ids;
        DecoderOutput out = output_of(action);
        policy.handle_output(std::move(action.meta), std::move(out));
        // The logits go at once, as a caller's would, so that the buffers can be taken again.
        for (const SampleId id : ids) prompt_blocks[id - 1] = prefills[id - 1].reply.try_recv()->kv_indices;
        release(action);
      }
    }
    last_blocks.assign(kBatch, -1);
    base::log::set_max_level(base::log::LevelFilter::Info);
  }

  // The next decode of every sample, giving back the block of its previous one.
  std::pair<std::vector<RequestMessage>, std::vector<base::async::OneshotReceiver<ForwardReply>>> decodes() {
    std::vector<RequestMessage> messages;
    std::vector<base::async::OneshotReceiver<ForwardReply>> replies;
    for (SampleId id = 1; id <= kBatch; ++id) {
      RequestMetadata metadata;
      if (last_blocks[id - 1] >= 0) metadata.unused_kv_indices = I32Matrix(1, 1, last_blocks[id - 1]);
      auto pending =
          make_request(test::sample(id, 100), std::move(metadata), Decode{test::row({7}), prompt_blocks[id - 1], 0});
      messages.emplace_back(std::move(pending.request));
      replies.push_back(std::move(pending.reply));
    }
    return {std::move(messages), std::move(replies)};
  }
};

void fifo_step(benchmark::State& state) {
  FifoRig rig;
  for (auto _ : state) {
    auto [messages, replies] = rig.decodes();
    const auto start = std::chrono::steady_clock::now();
    std::vector<DecoderAction> actions = rig.policy.schedule(std::move(messages), rig.interface, rig.pool);
    if (actions.size() != 1) {
      state.SkipWithError("the step made no single batch");
      return;
    }
    DecoderOutput out = rig.output_of(actions.front());
    rig.policy.handle_output(std::move(actions.front().meta), std::move(out));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      auto reply = replies[i].try_recv();
      rig.last_blocks[i] = reply->kv_indices.at(0, 0);
    }
    replies.clear();
    rig.release(actions.front());
    actions.clear();
  }
}

// The step's writes by hand, into the same pooled buffers.
void plain_step(benchmark::State& state) {
  FifoRig rig;
  AcquiredBuffers buffers = rig.pool.acquire_buffers(1, kDevice);
  const DecodeInputs in = std::get<DecodeInputs>(rig.interface.input_views(1, buffers.inputs));
  const auto ids = in.input_ids.view();
  const auto mask = in.attention_mask.view();
  const auto positions = in.position_ids.view();
  const auto keys = in.past_valid_key_indices.view();
  const auto values = in.past_valid_value_indices.view();
  const auto new_keys = in.new_key_location.view();
  const auto new_values = in.new_value_location.view();
  std::vector<I32Matrix> reply_blocks(kBatch, I32Matrix(1, 1));
  constexpr std::uint64_t kPast = kAttention - 1;
  for (auto _ : state) {
    for (std::uint64_t r = 0; r < kBatch; ++r) {
      ids.data[r] = 7;
      std::memset(mask.data + r * kAttention, 1, kPrompt);
      std::memset(mask.data + r * kAttention + kPrompt, 0, kPast - kPrompt);
      mask.data[r * kAttention + kPast] = 1;
      for (std::int32_t* past : {keys.data, values.data}) {
        std::memcpy(past + r * kPast, rig.prompt_blocks[r].row(0).data(), kPrompt * sizeof(std::int32_t));
        std::memset(past + r * kPast + kPrompt, 0, (kPast - kPrompt) * sizeof(std::int32_t));
      }
      positions.data[r] = static_cast<std::int32_t>(kPrompt);
      new_keys.data[r] = static_cast<std::int32_t>(r + 1);
      new_values.data[r] = static_cast<std::int32_t>(r + 1);
      reply_blocks[r].at(0, 0) = new_keys.data[r];
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(reply_blocks);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("fifo_step/decode128", fifo_step)->UseManualTime();
  benchmark::RegisterBenchmark("plain_step/decode128", plain_step)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
