/*
 * Runs backend construction on small hand-built pipelines and a mock, and checks how many blocks
 * are chosen, how pipelines are numbered and grouped, which of them share KV-cache tensors, what
 * is logged and with which words bad input stops. The larger tests build a whole backend and look
 * into its prepared tables through keys of pipeline, segment and device; the smaller ones call
 * single preparation steps with numbers that can be worked out by hand. An event recorder has to
 * exist before the build whose lines it is to show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/testing/panic_message.h"
#include "generator/backend/kv_cache.h"
#include "generator/backend/mock/mock_backend.h"
#include "generator/backend/segment_preparation.h"
#include "generator/tests/backend_fixtures.h"
#include "generator/tests/event_recorder.h"

namespace generator {
namespace {

using base::testing::panic_message;
using test::kCard;
using test::kCardDevice;
using test::decode_pipeline;
using test::prefill_pipeline;


// Matches by substring and returns whole lines in recorded order, so that a test can compare their
// count or their full text, level and target included.
std::vector<std::string> lines_with(const test::RecordedEvents& events, std::string_view text) {
  std::vector<std::string> found;
  for (const std::string& line : events.lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Opens the log to trace events for one scope. The end of the scope sets Info whatever was set
// before, so scopes must not be nested, and the object needs a name: a temporary would end at
// once.
struct TraceLevel {
  TraceLevel() { base::log::set_max_level(base::log::LevelFilter::Trace); }
  ~TraceLevel() { base::log::set_max_level(base::log::LevelFilter::Info); }
};

TEST(BackendConstruction, TheMockSizesAndAllocatesTheSharedKvCacheOnce) {
  const TraceLevel trace;
  const test::RecordedEvents events;
  const std::vector<Pipeline> pipelines = [] {
    std::vector<Pipeline> list;
    // Decode goes in first, so that finding prefill at index 0 below shows a reordering and not
    // the input order.
    list.push_back(decode_pipeline("toy", 2, 8, 64, kCard));
    list.push_back(prefill_pipeline("toy", 8, 64, kCard));
    return list;
  }();
  const HfConfig hf = test::hf_config(1);
  const auto config = test::generator_config();
  MockBackend mock;
  auto backend = test::build_backend(mock, pipelines, hf, config);
  ASSERT_TRUE(backend) << backend.error().display();

  const PreparedBackend& prepared = *backend->prepared;
  EXPECT_EQ(prepared.num_blocks, 580000u);
  const PreparedModel& model = prepared.models.models.at(0);
  ASSERT_EQ(model.pipelines.size(), 2u);
  EXPECT_TRUE(model.pipelines[0].is_prefill) << "prefill pipelines are numbered first";
  // Batch 2 and attention size 8, of which 7 positions come from the cache: one new token per
  // sequence.
  EXPECT_EQ(model.pipelines[1].bucket, (llm_common::Bucket{2, 8, 7}));
  EXPECT_EQ(model.devices, (std::vector<sprinter::Device>{sprinter::NpuDevice{0, 0, 3}}));

  // The keys use the new numbering: pipeline 0 is the prefill one and pipeline 1 the decode one,
  // both looked up at segment 0.
  const PreparedSegment& prefill = *prepared.segments.at(SegmentKey{0, 0, sprinter::NpuDevice{0, 0, 3}});
  const PreparedSegment& decode = *prepared.segments.at(SegmentKey{1, 0, sprinter::NpuDevice{0, 0, 3}});
  ASSERT_EQ(decode.tensors.params.size(), 2u) << "the key and the value cache of the one layer";
  // Compares pointers: both pipelines must hold the very same cache object, not two of equal
  // shape.
  EXPECT_EQ(decode.tensors.params[0].kv_cache, prefill.tensors.params[0].kv_cache);
  const UntypedShapedTensor* cache = decode.tensors.params[0].kv_cache->cell->get();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->shape, (std::vector<std::uint64_t>{580000, 4}));
  for (const TensorBinding& binding : decode.tensors.inputs) {
    EXPECT_EQ(model.pipelines[1].input_names.at(binding.origin_idx), binding.origin);
  }

  EXPECT_EQ(lines_with(events, "Determine the maximized"),
            std::vector<std::string>{"INFO velmora_generator::backend: Determine the maximized available num_block as 580000"});
  ASSERT_EQ(lines_with(events, "KV caches on for each layer").size(), 1u) << "one per device group";
  EXPECT_EQ(lines_with(events, "KV caches on for each layer")[0],
            "INFO velmora_generator::backend: KV caches on for each layer (F16, total 1.0 KB * num_blocks over 1 "
            "layers)  will be allocated");
  EXPECT_EQ(lines_with(events, "KV cache DRAM usage").size(), 1u) << "the second segment allocates nothing";
  EXPECT_EQ(lines_with(events, "target/draft spec sampling is not enable").size(), 1u);
}

TEST(BackendConstruction, TheDraftsPipelineIdsFollowTheTargets) {
  const TraceLevel trace;
  const test::RecordedEvents events;
  std::vector<Pipeline> target;
  target.push_back(decode_pipeline("big", 2, 8, 64, kCard));
  target.push_back(decode_pipeline("big", 4, 8, 64, kCard));
  target.push_back(prefill_pipeline("big", 8, 64, kCard));
  std::vector<Pipeline> draft;
  draft.push_back(decode_pipeline("small", 2, 8, 64, kCard));
  draft.push_back(prefill_pipeline("small", 8, 64, kCard));
  const HfConfig hf = test::hf_config(1);
  const auto config = test::generator_config();
  MockBackend mock;
  static base::async::Runtime runtime(2);
  auto backend = base::async::block_on(
      runtime, Backend::create(mock, ModelPipelines{target, &hf, &config}, ModelPipelines{draft, &hf, &config}, 2));
  ASSERT_TRUE(backend) << backend.error().display();
  const PreparedModels& models = backend->prepared->models;
  ASSERT_TRUE(models.draft_models);
  std::vector<PipelineId> draft_ids;
  for (const PipelineInfo& info : models.draft_models->at(0).pipelines) draft_ids.push_back(info.id);
  // The target's three pipelines take ids 0 to 2, so the draft's prefill gets 3 and its decode 4.
  EXPECT_EQ(draft_ids, (std::vector<PipelineId>{3, 4}));
  EXPECT_EQ(backend->prepared->segments.size(), 5u);
  EXPECT_EQ(lines_with(events, "target/draft spec sampling enabled").size(), 1u);
  // The draft's id 4 and the target's id 1 are decode pipelines of the same batch and attention
  // size, so equal sizes must not lead to a shared cache. Target id 0 is its prefill and id 2 its
  // decode of batch 4.
  const PreparedSegment& draft_decode = *backend->prepared->segments.at(SegmentKey{4, 0, kCardDevice});
  const PreparedSegment& target_decode = *backend->prepared->segments.at(SegmentKey{1, 0, kCardDevice});
  EXPECT_NE(draft_decode.tensors.params[0].kv_cache, target_decode.tensors.params[0].kv_cache)
      << "the draft has KV-cache tensors of its own";
  EXPECT_NE(draft_decode.tensors.params[0].kv_cache->cell->get(), nullptr);
  // The host buffer pool serves the draft's pipelines as well as the target's.
  for (const PipelineId id : {PipelineId{1}, PipelineId{3}, PipelineId{4}}) {
    const AcquiredBuffers buffers = backend->host_pool.acquire_buffers(id, kCardDevice);
    EXPECT_FALSE(buffers.inputs.empty()) << "pipeline " << id;
    backend->host_pool.release_buffers(ActionContext{id, kCardDevice, buffers.permit});
  }
}

TEST(BackendConstruction, AnEncoderGetsNoBlocksAndNoKvCache) {
  const test::RecordedEvents events;
  std::vector<Pipeline> pipelines;
  // Nothing is cached: the 8 attention positions are the 8 input tokens of a sequence, and the
  // pipeline has no cache parameter for which blocks would be counted.
  pipelines.push_back(test::PipelineBuilder("bert-kv0-b2-attn8", kCard)
                          .input({"input_ids", {2, 8}})
                          .input({"token_type_ids", {2, 8}})
                          .input({"attention_mask", {2, 8, 8}, DType::Bool})
                          .input({"position_ids", {2, 8}})
                          .output({"logits", {2, 8, 64}, DType::F32})
                          .build());
  const HfConfig hf = test::hf_config(4);
  const auto config = test::generator_config(test::kBert);
  MockBackend mock;
  auto backend = test::build_backend(mock, pipelines, hf, config);
  ASSERT_TRUE(backend) << backend.error().display();
  EXPECT_EQ(backend->prepared->num_blocks, 0u);
  EXPECT_TRUE(lines_with(events, "num_block").empty());
  EXPECT_TRUE(lines_with(events, "KV cache").empty());
}

TEST(BackendConstruction, FatalStopsOfPreparation) {
  const HfConfig hf = test::hf_config(1);
  const auto config = test::generator_config();
  MockBackend mock;
  EXPECT_EQ(panic_message([&] { (void)test::build_backend(mock, {}, hf, config); }),
            "the number of pipelines must be at least 1");

  test::PipelineBuilder builder("toy-kv7-b1-attn8", kCard);
  builder.input({"input_ids", {1, 1}}).input({"attention_mask", {1, 8}, DType::Bool}).kv_cache(1, {64, 4});
  builder.output({"logits", {1, 1, 64}, DType::F32});
  // Gives the output a file parameter as its value, which has to happen before the pipeline is
  // built from the builder; preparation then refuses the tensor as an output.
  builder.pipeline.tensors.at("logits").value = ParamValue{ParamFile{"w.safetensors"}, "logits", "logits", {}};
  const std::vector<Pipeline> pipelines = [&] {
    std::vector<Pipeline> list;
    list.push_back(builder.build());
    return list;
  }();
  EXPECT_EQ(panic_message([&] { (void)test::build_backend(mock, pipelines, hf, config); }),
            "Sprint output TensorId(\"logits\") is a parameter tensor");

  // One bucket on two devices of a chip is one pipeline: its pipelines must describe the same
  // tensors, their shapes included (logits of 64 and of 128 tokens here).
  std::vector<Pipeline> buckets;
  // Both are prefill buckets of 8 on chip 0, one on units 0 to 3 and one on 4 to 7, so they fall
  // under PipelineId(0) and their tensors are compared.
  buckets.push_back(prefill_pipeline("a", 8, 64, kCard));
  buckets.push_back(prefill_pipeline("b", 8, 128, Device::npu(0, 4, 7)));
  EXPECT_EQ(panic_message([&] { (void)test::build_backend(mock, buckets, hf, config); }),
            "assertion `left == right` failed: the pipelines of PipelineId(0) differ in their tensors");
}

TEST(BackendConstruction, PipelinesGroupByTheChipOfTheirFirstDevice) {
  std::vector<Pipeline> pipelines;
  // The third pipeline sits on chip 1 between the others, so the group of chip 0 has a gap in its
  // ids: 0, 1, 3.
  const Device chips[] = {kCard, kCard, Device::npu(1, 0, 3), kCard};
  const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) pipelines.push_back(prefill_pipeline(names[i], 8, 64, chips[i]));
  const auto table = build_pipeline_table(pipelines);
  ASSERT_TRUE(table);
  const auto groups = chip_groups(*table);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::pair<std::uint8_t, std::vector<PipelineId>>{0, {0, 1, 3}}));
  EXPECT_EQ(groups[1], (std::pair<std::uint8_t, std::vector<PipelineId>>{1, {2}}));
}

// A runnable for tests that need a segment to be present but do not execute it; run finishes at
// once without touching the buffers, and the fixed cycle estimate can be found again in the
// pipeline info.
class NoRun final : public Runnable {
 public:
  base::Result<TempBytes, GeneratorError> calculate_temp_bytes(std::vector<sprinter::DeviceRef>,
                                                              std::vector<sprinter::DeviceRef>) override {
    return TempBytes{};
  }
  base::async::Task<void> run(std::span<const sprinter::Buffer>, std::span<const sprinter::Buffer>,
                              std::span<const sprinter::Buffer>, const SegmentTensors&,
                              std::optional<ForwardTracingMeta>) override {
    co_return;
  }
  std::optional<std::uint64_t> estimated_cycle() const override { return 7; }
  std::string debug_text() const override { return "NoRun"; }
};

TEST(BackendConstruction, PipelineIdsGoByPhaseThenBucketAfterTheOffset) {
  std::vector<Pipeline> pipelines;
  // Names sort otherwise than the buckets do.
  for (const std::uint64_t batch : {4, 1, 2}) {
    // Batches 4, 1, 2 give the decode buckets {4, 8, 7}, {1, 8, 7}, {2, 8, 7}; the prefill
    // attention sizes are 8 times the batch, so 32, 8 and 16, with a batch of 1.
    pipelines.push_back(decode_pipeline(fmt::format("m{}", batch), batch, 8, 64, kCard));
    pipelines.push_back(prefill_pipeline(fmt::format("m{}", batch), 8 * batch, 64, kCard));
  }
  const auto table = build_pipeline_table(pipelines);
  ASSERT_TRUE(table);
  PreparedSegmentTable segments;
  for (const auto& [id, graph] : *table) {
    segments.emplace(SegmentKey{id, 0, sprinter::NpuDevice{0, 0, 3}},
                     std::make_shared<PreparedSegment>(PreparedSegment{{}, std::make_shared<NoRun>()}));
  }
  PreparedSegmentTable numbered;
  // 10 is the first id given out. The segments, filed so far under the table's own ids, are
  // entered into `numbered` under the new ones.
  const PreparedModel model = prepare_pipeline_infos(*table, segments, attention_kind::Others{}, 10, numbered);
  std::vector<std::pair<PipelineId, llm_common::Bucket>> ids;
  for (const PipelineInfo& info : model.pipelines) ids.emplace_back(info.id, info.bucket);
  // Prefill comes first, by attention size, then decode by batch: six pipelines, ids 10 to 15.
  const std::vector<std::pair<PipelineId, llm_common::Bucket>> expected{
      {10, {1, 8, 0}}, {11, {1, 16, 0}}, {12, {1, 32, 0}}, {13, {1, 8, 7}}, {14, {2, 8, 7}}, {15, {4, 8, 7}}};
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(model.pipelines[0].estimated_cycle, 7u);
  EXPECT_TRUE(numbered.contains(SegmentKey{15, 0, sprinter::NpuDevice{0, 0, 3}}));
  // A second round with the same offset meets id 10 again and must stop. It works on a copy, so
  // `numbered` keeps its state.
  EXPECT_EQ(panic_message([&] {
              PreparedSegmentTable again = numbered;
              (void)prepare_pipeline_infos(*table, segments, attention_kind::Others{}, 10, again);
            }),
            "duplicate prepared: (PipelineId(10), SegmentId(0), Device::npu_fused(0, 0..=3))");
}

TEST(KvCache, BlocksFitTheLeastDeviceAndZeroBytesSetNoLimit) {
  const sprinter::Device a = sprinter::NpuDevice{0, 0, 3};
  const sprinter::Device b = sprinter::NpuDevice{1, 0, 3};
  const auto free_bytes = [&](const sprinter::Device& device) -> std::uint64_t {
    // 10 GiB on `a` and 12 GiB on the other device; the 64-bit literals keep the shift from
    // overflowing an int.
    return (device == a ? 10ull : 12ull) << 30;
  };
  // `a` would fit 10 GiB / 1 MiB = 10240 blocks and `b` 12 GiB / 2 MiB = 6144: the smaller count
  // wins, although `b` has more memory.
  EXPECT_EQ(blocks_fitting({{a, 1 << 20}, {b, 2 << 20}}, free_bytes), 6144u);
  // A device that needs 0 bytes per block sets no limit, where a plain division would be by 0.
  // When no device sets one, the answer is 0 and not an unbounded count.
  EXPECT_EQ(blocks_fitting({{a, 0}, {b, 2 << 20}}, free_bytes), 6144u);
  EXPECT_EQ(blocks_fitting({{a, 0}}, free_bytes), 0u);
  EXPECT_EQ(blocks_fitting({}, free_bytes), 0u);
}

TEST(KvCache, SpecsPerLayerRefuseShardedSlices) {
  // The pairs are the slice's range on each axis, 16 blocks by 8 elements, which the spec turns
  // into the shape {16, 8}.
  const KvSlice key{{{0, 16}, {0, 8}}, "past_key_values_0_0", kCard};
  const KvSlice value{{{0, 16}, {0, 8}}, "past_key_values_0_1", kCard};
  const KvCacheTable table = kv_cache_specs(DType::F16, PastKeyValues{{{key}}, {{value}}}, 1);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("past_key_values_0_1")->shape, (std::vector<std::uint64_t>{16, 8}));
  std::vector<std::shared_ptr<KvCacheSpec>> specs{table.at("past_key_values_0_0"), table.at("past_key_values_0_1")};
  // One block is 8 F16 elements of 2 bytes, so 16 bytes, once for the key and once for the value:
  // 32.
  EXPECT_EQ(kv_bytes_per_block(specs), (KvBytesPerBlock{{sprinter::NpuDevice{0, 0, 3}, 32}}));
  // Two slices for the key of one layer would be a sharded cache, so the message reports 2 slices
  // against the 1 allowed.
  EXPECT_EQ(panic_message([&] { (void)kv_cache_specs(DType::F16, PastKeyValues{{{key, key}}, {{value}}}, 1); }),
            "assertion `left == right` failed: we don't support sharded kv cache now.\n  left: 2\n right: 1");
  EXPECT_EQ(panic_message([&] { (void)kv_cache_specs(DType::F16, PastKeyValues{{{key}}, {{value}}}, 2); }),
            "assertion `left == right` failed: the KV-cache layers of the pipeline and the model's "
            "num_hidden_layers\n  left: 1\n right: 2");
}

}  // namespace
}  // namespace generator
