// When the FIFO policy dispatches a decode batch that does not fill its bucket, with forward
// results handed back by hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "generator/scheduler/fifo_policy.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator {
namespace {

const sprinter::Device kChipDevice = sprinter::NpuDevice{0, 0, 0};
const AttentionKind kPaged = attention_kind::DecoderOnlyPagedAttention{};

// A prefill of 8 and a decode of batch 4 over 16 positions, two places on the device.
struct FifoRig {
  PreparedModels models{
      test::model_table({test::prefill_pipeline(0, 1, 8), test::decode_pipeline(1, 4, 16, 15)}, {kChipDevice}, kPaged),
      std::nullopt};
  DecoderOnlyInterface interface = DecoderOnlyInterface::create(models);
  BufferPool pool = *BufferPool::build(models.models, 4);
  FifoPolicy policy = *FifoPolicy::create(
      models.models, 64, std::make_shared<const HfConfig>(*HfConfig::parse(R"({"max_position_embeddings": 64})")),
      SchedulerConfig{.npu_queue_limit = 2, .max_processing_samples = 8}, kPaged);

  std::vector<DecoderAction> schedule(std::vector<RequestMessage> messages) {
    return policy.schedule(std::move(messages), interface, pool);
  }
  // The action's logits, handed back; the buffers go back to the pool.
  void finish(DecoderAction action) {
    const llm_common::TensorMetadata& meta =
        models.models.at(0).pipelines.at(action.pipeline_id).metadata.tensors.outputs.at("logits");
    LogitsTensor logits = LogitsTensor::from_host_buffer({meta.shape, 0, {}, action.buffers.outputs.at(0)});
    pool.release_buffers({action.pipeline_id, action.device, action.buffers.permit});
    policy.handle_output(std::move(action.meta), DecoderOutput{std::move(logits), action.pipeline_id});
  }
};

template <class Payload>
std::vector<RequestMessage> messages_of(PendingRequest<Payload>& pending) {
  std::vector<RequestMessage> messages;
  messages.emplace_back(std::move(pending.request));
  return messages;
}

// The blocks of the reply that answered `pending`, after those of `before`.
template <class Payload>
I32Matrix blocks_after(PendingRequest<Payload>& pending, I32Matrix before) {
  auto reply = pending.reply.try_recv();
  EXPECT_TRUE(reply.has_value());
  if (reply) before.append_cols(reply->kv_indices);
  return before;
}

TEST(FifoPartialBatches, WaitForTheSamplesOfADecodePassOnItsWay) {
  FifoRig rig;
  auto p1 = test::prefill_request(1, {4, 5, 6});
  auto p2 = test::prefill_request(2, {7, 8});
  std::vector<RequestMessage> both = messages_of(p1);
  both.push_back(std::move(messages_of(p2).front()));
  std::vector<DecoderAction> prefills = rig.schedule(std::move(both));
  ASSERT_EQ(prefills.size(), 2U);

  // Sample 1 decodes alone: nobody else can join it (sample 2 is in its prefill pass).
  rig.finish(std::move(prefills[0]));
  const I32Matrix kv1 = blocks_after(p1, I32Matrix(1, 0));
  auto d1 = test::decode_request(1, test::row({9}), kv1);
  std::vector<DecoderAction> first = rig.schedule(messages_of(d1));
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].meta.sample_ids, std::vector<SampleId>{1});

  // Sample 2's decode waits for sample 1, whose pass is on its way, though a place is free:
  // dispatched at once, the two would take turns on the device for good.
  rig.finish(std::move(prefills[1]));
  const I32Matrix kv2 = blocks_after(p2, I32Matrix(1, 0));
  auto d2 = test::decode_request(2, test::row({9}), kv2);
  EXPECT_TRUE(rig.schedule(messages_of(d2)).empty());

  // Sample 1 is back: one batch of both.
  rig.finish(std::move(first[0]));
  auto d1_again = test::decode_request(1, test::row({3}), blocks_after(d1, kv1));
  std::vector<DecoderAction> merged = rig.schedule(messages_of(d1_again));
  ASSERT_EQ(merged.size(), 1U);
  std::vector<SampleId> ids = merged[0].meta.sample_ids;
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<SampleId>{1, 2}));
}

}  // namespace
}  // namespace generator
