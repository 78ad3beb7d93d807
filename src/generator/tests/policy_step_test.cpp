// The schedule steps of the FIFO and speculative-decoding policies as a trace sees them: their
// spans and state records, and where the speculative policy places its two sides' samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "generator/scheduler/fifo_policy.h"
#include "generator/scheduler/spec_dec_policy.h"
#include "generator/tests/event_recorder.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator {
namespace {

const AttentionKind kPaged = attention_kind::DecoderOnlyPagedAttention{};
const AttentionKind kBeam = attention_kind::DecoderOnlyPagedAttention{{.separate_shared_prompt_kv_indices_nbeam = 4}};
const AttentionKind kTargetAttention = attention_kind::DecoderOnlyPagedAttention{{.decode_mask_dim = MaskDim::Bool3d}};
const SchedulerConfig kConfig{.npu_queue_limit = 2, .max_processing_samples = 8};

std::shared_ptr<const HfConfig> hf_config() {
  return std::make_shared<const HfConfig>(*HfConfig::parse(R"({"max_position_embeddings": 64})"));
}

// The spans announced while it lives, at INFO.
class TraceAtInfo {
 public:
  TraceAtInfo() : level_(base::log::max_level()) { base::log::set_max_level(base::log::LevelFilter::Info); }
  ~TraceAtInfo() { base::log::set_max_level(level_); }
  TraceAtInfo(const TraceAtInfo&) = delete;
  TraceAtInfo& operator=(const TraceAtInfo&) = delete;

  // Those of `target`, or all with their targets.
  std::vector<std::string> spans(std::string_view target = {}) const {
    std::vector<std::string> out;
    for (const std::string& span : recorded_.spans()) {
      if (target.empty()) {
        out.push_back(span);
      } else if (span.starts_with(std::string(target) + " ")) {
        out.push_back(span.substr(target.size() + 1));
      }
    }
    return out;
  }

 private:
  base::log::LevelFilter level_;
  test::RecordedEvents recorded_;
};

// The action's logits handed back, its buffers returned.
template <class Policy>
void finish(const PreparedModels& models, BufferPool& pool, Policy& policy, DecoderAction action) {
  const PipelineInfo* pipeline = nullptr;
  for (const ModelTable* table : {&models.models, models.draft_models ? &*models.draft_models : &models.models}) {
    for (const PipelineInfo& p : table->begin()->second.pipelines) {
      if (p.id == action.pipeline_id) pipeline = &p;
    }
  }
  ASSERT_NE(pipeline, nullptr);
  const llm_common::TensorMetadata& meta = pipeline->metadata.tensors.outputs.at("logits");
  LogitsTensor logits = LogitsTensor::from_host_buffer({meta.shape, 0, {}, action.buffers.outputs.at(0)});
  pool.release_buffers({action.pipeline_id, action.device, action.buffers.permit});
  policy.handle_output(std::move(action.meta), DecoderOutput{std::move(logits), action.pipeline_id});
}

struct FifoRig {
  PreparedModels models;
  std::unique_ptr<DecoderInterface> interface;
  BufferPool pool;
  FifoPolicy policy;

  FifoRig(std::vector<PipelineInfo> pipelines, const AttentionKind& attention, bool beam)
      : models{test::model_table(std::move(pipelines), {sprinter::NpuDevice{0, 0, 0}}, attention), std::nullopt},
        interface(beam ? std::unique_ptr<DecoderInterface>(std::make_unique<DecoderOnlyMlperfBeamInterface>(
                             DecoderOnlyMlperfBeamInterface::create(models)))
                       : std::make_unique<DecoderOnlyInterface>(DecoderOnlyInterface::create(models))),
        pool(*BufferPool::build(models.models, 4)),
        policy(*FifoPolicy::create(models.models, 40, hf_config(), kConfig, attention)) {}

  std::vector<DecoderAction> schedule(RequestMessage message) {
    std::vector<RequestMessage> messages;
    messages.push_back(std::move(message));
    return policy.schedule(std::move(messages), *interface, pool);
  }
  void finish(DecoderAction action) { generator::finish(models, pool, policy, std::move(action)); }
};

// A prefill step and a decode step of a FIFO policy, in both decode layouts: the policy's
// spans with their fields in order, entered inside the step's span, between its state records.
TEST(FifoStep, SpansOfAPrefillAndADecodeStep) {
  const std::string prefill_bucket = "Bucket { batch_size: 1, attention_size: 8, kv_cache_size: 0 }";
  const std::string device = "Device::npu(0, 0)";
  struct Layout {
    bool beam;
    std::vector<PipelineInfo> pipelines;
    AttentionKind attention;
    std::string interface;
    std::string decode_span;
  };
  const std::vector<Layout> layouts{
      {false,
       {test::prefill_pipeline(0, 1, 8), test::decode_pipeline(1, 4, 16, 15)},
       kPaged,
       "decoder_only",
       "create_m3_decode_input 1 Bucket { batch_size: 4, attention_size: 16, kv_cache_size: 15 } " + device +
           " create_m3_decode_input:fifo:gptj Generator 90100"},
      {true,
       {test::prefill_pipeline(0, 1, 8), test::beam_decode_pipeline(1, 4, 16, 6, 4)},
       kBeam,
       "decoder_only_mlperf_beam",
       "create_m4_decode_input 1 Bucket { batch_size: 4, attention_size: 16, kv_cache_size: 15 } " + device +
           " decoder_only_mlperf_beam create_m4_decode_input:fifo:gptj Generator 90100"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.interface);
    FifoRig rig(layout.pipelines, layout.attention, layout.beam);
    auto prefill = test::prefill_request(1, {4, 5, 6}, 6);
    I32Matrix kv;
    {
      const TraceAtInfo trace;
      std::vector<DecoderAction> actions = rig.schedule(std::move(prefill.request));
      ASSERT_EQ(actions.size(), 1U);
      rig.finish(std::move(actions[0]));
      std::vector<std::string> names;
      for (const std::string& span : trace.spans()) {
        if (span.starts_with("telemetry_scheduler ") || span.starts_with("scheduler_state "))
          names.push_back(span.substr(0, span.find(' ', span.find(' ') + 1)));
      }
      EXPECT_EQ(names, (std::vector<std::string>{"telemetry_scheduler schedule", "scheduler_state SchedulerState",
                                                 "telemetry_scheduler select_and_order", "telemetry_scheduler merge",
                                                 "telemetry_scheduler truncate", "telemetry_scheduler assign",
                                                 "telemetry_scheduler create_mlperf_slice_prefill_input",
                                                 "scheduler_state SchedulerState", "scheduler_state ActionMetadata",
                                                 "telemetry_scheduler handle_output"}));
      std::vector<std::string> spans = trace.spans("telemetry_scheduler");
      ASSERT_EQ(spans.size(), 7U);
      // The pipelines in full, then the flush flag: no sample waits at the front end.
      EXPECT_TRUE(
          spans[2].starts_with("merge merge:fifo:gptj [PipelineInfo { id: PipelineId(0), segments: "
                               "[SegmentInfo { id: SegmentId(0) }], is_prefill: true, bucket: " +
                               prefill_bucket + ", metadata: Metadata { "))
          << spans[2];
      EXPECT_NE(spans[2].find(" }, input_names: [\"input_ids\""), std::string::npos) << spans[2];
      EXPECT_TRUE(spans[2].ends_with(" estimated_cycle: None }] true Generator 90100")) << spans[2];
      spans.erase(spans.begin() + 2);
      EXPECT_EQ(spans, (std::vector<std::string>{
                           "schedule schedule:fifo:gptj Generator 90100 1",
                           "select_and_order select_and_order:fifo:gptj false false Generator 90100",
                           "truncate truncate:fifo:gptj 2 2 Generator 90100",
                           "assign " + device + " " + layout.interface + " false assign:fifo:gptj Generator 90100",
                           "create_mlperf_slice_prefill_input 0 " + prefill_bucket + " " + device +
                               " create_mlperf_slice_prefill_input:fifo:gptj Generator 90100",
                           "handle_output handle_output:fifo:gptj Generator 90100",
                       }));
      auto reply = prefill.reply.try_recv();
      ASSERT_TRUE(reply);
      kv = reply->kv_indices;
    }
    // The decode: four beams over the shared prompt, or one row.
    const std::uint64_t rows = layout.beam ? 4 : 1;
    I32Matrix beams(rows, kv.cols());
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t c = 0; c < kv.cols(); ++c) beams.at(r, c) = kv.at(0, c);
    }
    auto decode = test::decode_request(1, I32Matrix(rows, 1), std::move(beams), layout.beam ? kv.cols() : 0, 6);
    const TraceAtInfo trace;
    std::vector<DecoderAction> actions = rig.schedule(std::move(decode.request));
    ASSERT_EQ(actions.size(), 1U);
    const std::vector<std::string> spans = trace.spans("telemetry_scheduler");
    ASSERT_EQ(spans.size(), 6U);
    EXPECT_EQ(spans[1], "select_and_order select_and_order:fifo:gptj true false Generator 90100");
    EXPECT_EQ(spans[5], layout.decode_span);
    rig.finish(std::move(actions[0]));
  }
}

// The state record before a step counts the blocks its messages gave back: in the step a
// sample's Complete arrives, both records show every block free.
TEST(FifoStep, StateBeforeTheStepCountsTheBlocksItsMessagesGaveBack) {
  FifoRig rig({test::prefill_pipeline(0, 1, 8), test::decode_pipeline(1, 4, 16, 15)}, kPaged, false);
  auto prefill = test::prefill_request(1, {4, 5, 6});
  std::vector<DecoderAction> actions = rig.schedule(std::move(prefill.request));
  ASSERT_EQ(actions.size(), 1U);
  rig.finish(std::move(actions[0]));
  auto reply = prefill.reply.try_recv();
  ASSERT_TRUE(reply);
  const TraceAtInfo trace;
  EXPECT_TRUE(rig.schedule(Complete{test::sample(1), RequestMetadata{reply->kv_indices}}).empty());
  std::vector<std::string> free_blocks;
  for (const std::string& span : trace.spans("scheduler_state")) {
    if (!span.starts_with("SchedulerState ")) continue;
    const std::size_t at = span.find("\"num_free_blocks\"");
    ASSERT_NE(at, std::string::npos) << span;
    const std::size_t type = span.find(' ', span.find(' ') + 1) + 1;
    free_blocks.push_back(span.substr(type, span.find(' ', type) - type) + " " +
                          span.substr(at, span.find('}', at) + 1 - at));
  }
  // Block 0 is never handed out.
  EXPECT_EQ(free_blocks, (std::vector<std::string>{
                             R"(PriorScheduler "num_free_blocks":{"0":39})",
                             R"(PostScheduler "num_free_blocks":{"0":39})",
                         }));
}

// The loop's steps hand the message lists back: a decode that waits for room on the device
// stays in its step's list, which no later step takes for its messages, and goes out with the
// next decodes once the device has room. Each step leaves the list it took empty.
TEST(FifoStep, LoopStepsKeepTheListOfAWaitingDecode) {
  FifoRig rig({test::prefill_pipeline(0, 1, 8), test::decode_pipeline(1, 4, 16, 15)}, kPaged, false);
  const auto step = [&rig](std::vector<RequestMessage> messages) {
    std::vector<DecoderAction> actions = rig.policy.schedule_step(messages, *rig.interface, rig.pool);
    EXPECT_TRUE(messages.empty());
    return actions;
  };
  const auto one = [](RequestMessage message) {
    std::vector<RequestMessage> messages;
    messages.push_back(std::move(message));
    return messages;
  };
  std::vector<PendingRequest<Prefill>> prefills;
  for (const SampleId id : {1U, 2U, 3U}) prefills.push_back(test::prefill_request(id, {4, 5, 6}, 6));
  std::vector<DecoderAction> first = step(one(std::move(prefills[0].request)));
  ASSERT_EQ(first.size(), 1U);
  rig.finish(std::move(first[0]));
  // Prefills go one a step: the two of samples 2 and 3 fill the device's queue, and the
  // decode of sample 1 that comes with the second waits.
  std::vector<RequestMessage> both;
  both.emplace_back(std::move(prefills[1].request));
  both.emplace_back(std::move(prefills[2].request));
  std::vector<DecoderAction> filling = step(std::move(both));
  ASSERT_EQ(filling.size(), 1U);
  // A reply's blocks; the reply, which views its logits, goes at once.
  const auto blocks_of = [](PendingRequest<Prefill>& prefill) {
    auto reply = prefill.reply.try_recv();
    EXPECT_TRUE(reply);
    return reply ? reply->kv_indices : I32Matrix();
  };
  std::vector<PendingRequest<Decode>> decodes;
  decodes.push_back(test::decode_request(1, I32Matrix(1, 1, 7), blocks_of(prefills[0]), 0, 6));
  for (DecoderAction& action : step(one(std::move(decodes[0].request)))) filling.push_back(std::move(action));
  ASSERT_EQ(filling.size(), 2U);
  EXPECT_EQ(filling[1].meta.sample_ids, std::vector<SampleId>{3});
  for (DecoderAction& action : filling) rig.finish(std::move(action));
  std::vector<RequestMessage> next;
  for (const SampleId id : {2U, 3U}) {
    decodes.push_back(test::decode_request(id, I32Matrix(1, 1, 8), blocks_of(prefills[id - 1]), 0, 6));
    next.emplace_back(std::move(decodes.back().request));
  }
  std::vector<DecoderAction> decoding = step(std::move(next));
  ASSERT_EQ(decoding.size(), 1U);
  EXPECT_EQ(decoding[0].meta.sample_ids, (std::vector<SampleId>{1, 2, 3}));
  rig.finish(std::move(decoding[0]));
  for (PendingRequest<Decode>& decode : decodes) EXPECT_TRUE(decode.reply.try_recv());
}

// Two chips for each side; the draft's decode bucket is twice the target's.
struct SpecDecRig {
  static ModelTable table(std::vector<PipelineInfo> pipelines) {
    ModelTable chips;
    for (std::uint8_t c = 0; c < 2; ++c) {
      chips[c] = PreparedModel{kTargetAttention, pipelines, {sprinter::NpuDevice{c, 0, 0}}};
    }
    return chips;
  }
  PreparedModels models{table({test::prefill_pipeline(0, 1, 8), test::target_decode_pipeline(1, 4, 4, 12)}),
                        table({test::prefill_pipeline(10, 1, 8), test::decode_pipeline(11, 4, 32, 31)})};
  DecoderOnlyDraftTargetInterface interface = DecoderOnlyDraftTargetInterface::create(models);
  BufferPool pool = *BufferPool::build(models, 4);
  std::unique_ptr<SpecDecPolicy> policy = *SpecDecPolicy::create(models, 40, hf_config(), kConfig);
};

// Target and draft prefills of two samples, T1 D1 T2 D2, in one step: the shared chip cycle
// places them on chips 0 1 0 1 in arrival order, and the draft side admits by the target's
// decode attention (16: two samples in 40 blocks; by its own, 32, only one). The step has its
// span and its outputs theirs, once each; the policy keeps no state records.
TEST(SpecDecStep, BothSidesShareTheChipCycleInArrivalOrder) {
  SpecDecRig rig;
  std::vector<PendingRequest<Prefill>> prefills;
  std::vector<RequestMessage> messages;
  for (const auto& [id, is_draft] : {std::pair{1U, false}, {1U, true}, {2U, false}, {2U, true}}) {
    prefills.push_back(make_request(test::sample(id, 6), RequestMetadata{{}, is_draft}, Prefill{test::row({4, 5})}));
    messages.emplace_back(std::move(prefills.back().request));
  }
  const TraceAtInfo trace;
  std::vector<DecoderAction> actions = rig.policy->schedule(std::move(messages), rig.interface, rig.pool);
  std::vector<std::string> placed;
  for (const DecoderAction& action : actions) {
    placed.push_back(fmt::format("{} {} on chip {}", action.pipeline_id == 10 ? "draft" : "target",
                                 action.meta.sample_ids.at(0), chip_of(action.device)));
  }
  EXPECT_EQ(placed, (std::vector<std::string>{"draft 1 on chip 1", "draft 2 on chip 1", "target 1 on chip 0",
                                              "target 2 on chip 0"}));
  for (DecoderAction& action : actions) finish(rig.models, rig.pool, *rig.policy, std::move(action));
  const std::vector<std::string> spans = trace.spans("telemetry_scheduler");
  EXPECT_EQ(std::ranges::count(spans, "schedule schedule:fifo:gptj Generator 90100 4"), 1);
  EXPECT_EQ(std::ranges::count(spans, "handle_output handle_output:fifo:gptj Generator 90100"), 4);
  EXPECT_EQ(trace.spans("scheduler_state"), std::vector<std::string>{});
}

}  // namespace
}  // namespace generator
