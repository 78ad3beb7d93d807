// The offline decoder policy over its own buffer pool, with forward results handed back by
// hand.
#include "generator/scheduler/offline_policy.h"

#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator {
namespace {

using base::testing::panic_message;

const sprinter::Device kChipDevice = sprinter::NpuDevice{0, 0, 0};
const AttentionKind kPaged = attention_kind::DecoderOnlyPagedAttention{};
const SchedulerConfig kOffline{.npu_queue_limit = 2, .max_processing_samples = 8, .is_offline = true};
const AttentionKind kBeam = attention_kind::DecoderOnlyPagedAttention{{.separate_shared_prompt_kv_indices_nbeam = 4}};

std::shared_ptr<const HfConfig> hf_config() {
  return std::make_shared<const HfConfig>(*HfConfig::parse(R"({"max_position_embeddings": 64})"));
}

// The action's logits, handed back; the buffers go back to the pool.
void finish(const PreparedModels& models, BufferPool& pool, OfflinePolicy& policy, DecoderAction action) {
  const std::vector<PipelineInfo>& pipelines = models.models.at(0).pipelines;
  const llm_common::TensorMetadata& meta = pipelines.at(action.pipeline_id).metadata.tensors.outputs.at("logits");
  LogitsTensor logits = LogitsTensor::from_host_buffer({meta.shape, 0, {}, action.buffers.outputs.at(0)});
  pool.release_buffers({action.pipeline_id, action.device, action.buffers.permit});
  policy.handle_output(std::move(action.meta), DecoderOutput{std::move(logits), action.pipeline_id});
}

// A prefill of 8 and decodes of batch 1 and 2 over 16 positions; 40 blocks. Samples of 8
// tokens and a prompt of 3 take 11 blocks each: the cache has room for another sample while
// 40 - reserved >= 16, and holds 40 / 11 = 3 on average, so two slots get the groups (1, 2).
struct OfflineRig {
  PreparedModels models{test::model_table({test::prefill_pipeline(0, 1, 8), test::decode_pipeline(1, 1, 16, 15),
                                           test::decode_pipeline(2, 2, 16, 15)},
                                          {kChipDevice}, kPaged),
                        std::nullopt};
  DecoderOnlyInterface interface = DecoderOnlyInterface::create(models);
  BufferPool pool = *BufferPool::build(models.models, 4);
  std::shared_ptr<const HfConfig> hf = hf_config();

  base::Result<OfflinePolicy, GeneratorError> policy(std::optional<std::vector<SampleInfo>> infos) {
    return OfflinePolicy::create(models.models, 40, hf, kOffline, kPaged, infos);
  }
  static std::vector<SampleInfo> samples(std::size_t n) {
    SamplingParams params;
    params.max_tokens = 8;
    return std::vector<SampleInfo>(n, SampleInfo{params, 3});
  }
  void finish(OfflinePolicy& policy, DecoderAction action) {
    generator::finish(models, pool, policy, std::move(action));
  }
};

TEST(OfflinePolicy, PlansBatchGroupsFromTheSamplesToCome) {
  OfflineRig rig;
  const OfflinePolicy policy = *rig.policy(OfflineRig::samples(3));
  EXPECT_EQ(policy.decode_batch_sizes(), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(policy.batch_groups(0).size(), 2U);
  EXPECT_EQ(policy.batch_groups(0)[0].batch_size, 1U);
  EXPECT_EQ(policy.batch_groups(0)[1].batch_size, 2U);
  EXPECT_EQ(panic_message([&] { (void)rig.policy(std::nullopt); }),
            "sample_infos` is currently required for offline scenario");
  EXPECT_EQ(panic_message([&] { (void)rig.policy(std::vector<SampleInfo>{}); }), "attempt to divide by zero");
  EXPECT_EQ(panic_message([&] {
              (void)OfflinePolicy::create(rig.models.models, 40, rig.hf, kOffline, attention_kind::EncoderOnly{},
                                          OfflineRig::samples(1));
            }),
            "FIFO scheduler can only be used for decoder-only paged attention models");
  std::vector<SampleInfo> short_samples = OfflineRig::samples(1);
  short_samples[0].sampling_params.max_tokens = 1;
  const auto small = OfflinePolicy::create(rig.models.models, 15, rig.hf, kOffline, kPaged, short_samples);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().display(),
            "scheduler cannot be initialized: the number of available blocks (15) is smaller than the maximum "
            "attention size (16)");
  // Its decode batches take whatever decodes wait: beam-layout decode pipelines of several
  // max_tokens would get batches of mixed ones.
  const auto beam_policy = [&](std::uint64_t second) {
    return OfflinePolicy::create(test::model_table({test::prefill_pipeline(0, 1, 8),
                                                    test::beam_decode_pipeline(1, 4, 16, 6, 4),
                                                    test::beam_decode_pipeline(2, 8, 16, second, 4)},
                                                   {kChipDevice}, kBeam),
                                 40, rig.hf, kOffline, kBeam, OfflineRig::samples(3));
  };
  EXPECT_TRUE(beam_policy(6).has_value());
  const auto mixed = beam_policy(8);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().display(),
            "scheduler cannot be initialized: the offline policy needs the beam-layout decode pipelines built for one "
            "max_tokens, not for 6, 8");
}

TEST(OfflinePolicy, PrefillsNewestFirstWhileThereIsRoomThenFillsBatchGroups) {
  OfflineRig rig;
  OfflinePolicy policy = *rig.policy(OfflineRig::samples(3));
  std::vector<PendingRequest<Prefill>> prefills;
  for (SampleId id = 1; id <= 3; ++id) prefills.push_back(test::prefill_request(id, {4, 5, 6}));
  std::vector<RequestMessage> messages;
  for (auto& p : prefills) messages.emplace_back(std::move(p.request));
  // Room for two more samples: the two newest prefills, one request each.
  std::vector<DecoderAction> first = policy.schedule(std::move(messages), rig.interface, rig.pool);
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first[0].meta.sample_ids, std::vector<SampleId>{3});
  EXPECT_EQ(first[1].meta.sample_ids, std::vector<SampleId>{2});
  for (DecoderAction& action : first) rig.finish(policy, std::move(action));
  // Sample 1's prefill takes the last room; then no room is left and the two decodes fill
  // the first free group (of one), the newest request.
  messages.clear();
  std::vector<PendingRequest<Decode>> decodes;
  for (const SampleId id : {3U, 2U}) {
    auto reply = prefills[id - 1].reply.try_recv();
    ASSERT_TRUE(reply) << id;
    decodes.push_back(test::decode_request(id, test::row({9}), reply->kv_indices));
    messages.emplace_back(std::move(decodes.back().request));
  }
  std::vector<DecoderAction> second = policy.schedule(std::move(messages), rig.interface, rig.pool);
  ASSERT_EQ(second.size(), 2U);
  EXPECT_TRUE(second[0].meta.is_prefill);
  EXPECT_EQ(second[0].meta.sample_ids, std::vector<SampleId>{1});
  EXPECT_EQ(second[1].meta.sample_ids, std::vector<SampleId>{2});
  EXPECT_EQ(second[1].meta.batch_group, 0U);
  EXPECT_TRUE(policy.batch_groups(0)[0].in_flight);
  // The other decode waits: the next free group takes two.
  EXPECT_EQ(policy.fifo().pool(0).pending_decodes.size(), 1U);
  ForwardOutputMeta stray;
  stray.device = kChipDevice;
  stray.batch_group = 0;
  rig.finish(policy, std::move(second[1]));
  EXPECT_FALSE(policy.batch_groups(0)[0].in_flight);
  EXPECT_EQ(panic_message([&] { policy.handle_output(std::move(stray), DecoderOutput{}); }),
            "assertion failed: *in_flight");
}

TEST(OfflinePolicy, BeamDecodesGoToAPipelineHoldingTheirPrompt) {
  // Four beams over a prompt of 27: (4, 32) holds 26 prompt tokens beside max_tokens 6, though
  // its attention holds the 28 positions the first decode sees; (4, 48) holds it.
  PreparedModels models{test::model_table({test::prefill_pipeline(0, 1, 32), test::beam_decode_pipeline(1, 4, 32, 6, 4),
                                           test::beam_decode_pipeline(2, 4, 48, 6, 4)},
                                          {kChipDevice}, kBeam),
                        std::nullopt};
  const DecoderOnlyMlperfBeamInterface interface = DecoderOnlyMlperfBeamInterface::create(models);
  BufferPool pool = *BufferPool::build(models.models, 4);
  OfflinePolicy policy =
      *OfflinePolicy::create(models.models, 400, hf_config(), kOffline, kBeam, OfflineRig::samples(1));
  auto prefill = test::prefill_request(1, std::vector<std::int32_t>(27, 5), 6);
  std::vector<RequestMessage> messages;
  messages.emplace_back(std::move(prefill.request));
  std::vector<DecoderAction> first = policy.schedule(std::move(messages), interface, pool);
  ASSERT_EQ(first.size(), 1U);
  finish(models, pool, policy, std::move(first[0]));
  I32Matrix beams(4, 27);
  {
    // Its logits go with it, giving their buffer back.
    auto reply = prefill.reply.try_recv();
    ASSERT_TRUE(reply);
    for (std::uint64_t r = 0; r < 4; ++r) {
      for (std::uint64_t c = 0; c < 27; ++c) beams.at(r, c) = reply->kv_indices.at(0, c);
    }
  }
  auto decode = test::decode_request(1, I32Matrix(4, 1), std::move(beams), 27, 6);
  messages.clear();
  messages.emplace_back(std::move(decode.request));
  std::vector<DecoderAction> second = policy.schedule(std::move(messages), interface, pool);
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0].pipeline_id, 2U);
  finish(models, pool, policy, std::move(second[0]));
}


// One device of queue limit 1, decodes of batch 2 and 24 blocks: two samples of 11 give the
// one group of two, and room for a second sample only while nothing is reserved. Once the
// first sample's prefill is answered its lone decode cannot fill the group, and nothing else
// of the chip can bring another: the group takes it rather than leave both samples waiting.
TEST(OfflinePolicy, AGroupNoOtherDecodeCanFillTakesThoseThatWait) {
  PreparedModels models{test::model_table({test::prefill_pipeline(0, 1, 8), test::decode_pipeline(1, 2, 16, 15)},
                                          {kChipDevice}, kPaged),
                        std::nullopt};
  DecoderOnlyInterface interface = DecoderOnlyInterface::create(models);
  BufferPool pool = *BufferPool::build(models.models, 4);
  SchedulerConfig config = kOffline;
  config.npu_queue_limit = 1;
  OfflinePolicy policy = *OfflinePolicy::create(models.models, 24, hf_config(), config, kPaged, OfflineRig::samples(2));
  ASSERT_EQ(policy.batch_groups(0).size(), 1U);
  ASSERT_EQ(policy.batch_groups(0)[0].batch_size, 2U);
  std::vector<PendingRequest<Prefill>> prefills;
  std::vector<RequestMessage> messages;
  for (SampleId id = 1; id <= 2; ++id) {
    prefills.push_back(test::prefill_request(id, {4, 5, 6}));
    messages.emplace_back(std::move(prefills.back().request));
  }
  std::vector<DecoderAction> first = policy.schedule(std::move(messages), interface, pool);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].meta.sample_ids, std::vector<SampleId>{2});
  finish(models, pool, policy, std::move(first[0]));
  I32Matrix blocks;
  {
    auto reply = prefills[1].reply.try_recv();
    ASSERT_TRUE(reply);
    blocks = reply->kv_indices;
  }
  auto decode = test::decode_request(2, test::row({9}), blocks);
  messages.clear();
  messages.emplace_back(std::move(decode.request));
  std::vector<DecoderAction> second = policy.schedule(std::move(messages), interface, pool);
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0].meta.sample_ids, std::vector<SampleId>{2});
  EXPECT_EQ(second[0].meta.batch_group, 0U);
  EXPECT_TRUE(policy.batch_groups(0)[0].in_flight);
  EXPECT_EQ(policy.fifo().pool(0).pending_prefills.size(), 1U);
  finish(models, pool, policy, std::move(second[0]));
  EXPECT_TRUE(decode.reply.try_recv());
}
}  // namespace
}  // namespace generator
