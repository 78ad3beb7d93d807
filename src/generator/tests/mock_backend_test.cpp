/*
 * Runs the mock backend end to end and checks which token each logits row names, how the metadata
 * is read and refused, and what is estimated and logged. The engine helper writes the metadata to
 * a file, points an environment variable at it, builds a prefill and a decode pipeline, and then
 * runs one of them and copies out its logits. Build must come before any run, and the runs of one
 * engine depend on their order, because it counts the decode runs of each sample. The environment
 * variable, the log level and the async runtime are shared by the tests, so changes to the first
 * two are undone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/testing/panic_message.h"
#include "generator/backend/mock/mock_backend.h"
#include "generator/tests/backend_fixtures.h"
#include "generator/tensor/shaped_tensor.h"
#include "generator/tests/event_recorder.h"

namespace generator {
namespace {

using base::testing::panic_message;
using test::kCard;
using test::kCardDevice;

// Width of a logits row, so valid token ids are 0 to 63. The row offsets, the one-hot rows and the
// refused EOS id 64 all follow from it.
constexpr std::uint64_t kVocab = 64;

base::async::Runtime& runtime() {
  // Created at the first run and then shared by every engine in the tests.
  static base::async::Runtime shared(2);
  return shared;
}

// A buffer of exactly `len` elements.
sprinter::Buffer exact_buffer(DType dtype, std::uint64_t len) {
  // The exact length matters: run() works out the number of rows from it, so spare elements would
  // show up as extra rows.
  return sprinter::Buffer::allocate(dtype, len, sprinter::Device::host())->slice(0, len);
}

// MOCK_ENGINE_META_PATH as it was before, again when the guard goes: a path left behind would
// name a deleted file for the tests that run after.
class MetaPathGuard {
 public:
  MetaPathGuard() {
    // Copied into a string at once, because a later setenv may invalidate the pointer from getenv.
    // An unset variable stays nullopt, which keeps it apart from one set to empty text.
    if (const char* old = std::getenv(kMockEngineMetaPath.data())) old_ = old;
  }
  ~MetaPathGuard() {
    if (old_) {
      ::setenv(kMockEngineMetaPath.data(), old_->c_str(), 1);
    } else {
      ::unsetenv(kMockEngineMetaPath.data());
    }
  }
  // A copy would restore the variable a second time, possibly after someone else had set it.
  MetaPathGuard(const MetaPathGuard&) = delete;
  MetaPathGuard& operator=(const MetaPathGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

// The mock engine of a prefill and a decode pipeline of `batch` rows, its metadata the JSON text.
struct MockEngine {
  // Declared first, so it saves the old path before the constructor body changes it, and restores
  // it last, after the directory member is destroyed. Engines in one scope nest: the later one
  // puts back the path of the earlier.
  MetaPathGuard meta_path;
  base::testing::TempDir dir;
  std::vector<Pipeline> pipelines;
  HfConfig hf;
  llm_common::GeneratorConfig config = test::generator_config();
  MockBackend mock;
  // Empty until build() succeeds; the segment and run helpers dereference it without a check.
  std::optional<Backend> backend;

  // The constructor only sets the variable, and the metadata is read in build(). An engine must
  // therefore be built before another one is constructed, or it would read the other's file. Empty
  // text means no path at all.
  explicit MockEngine(const std::string& meta, std::uint64_t batch = 4, CostModel cost_model = nullptr,
                      std::uint64_t layers = 6, const std::string& model = "toy")
      : hf(test::hf_config(layers)), mock(std::move(cost_model)) {
    if (meta.empty()) {
      ::unsetenv(kMockEngineMetaPath.data());
    } else {
      ::setenv(kMockEngineMetaPath.data(), dir.write("meta.json", meta).c_str(), 1);
    }
    // The order fixes the pipeline ids used throughout: 0 is prefill with one row, 1 is decode
    // with `batch` rows.
    pipelines.push_back(test::prefill_pipeline(model, 8, kVocab, kCard, layers));
    pipelines.push_back(test::decode_pipeline(model, batch, 8, kVocab, kCard, layers));
  }
  base::Result<void, GeneratorError> build() {
    auto built = test::build_backend(mock, pipelines, hf, config);
    if (!built) return base::unexpected(std::move(built.error()));
    backend.emplace(std::move(*built));
    return {};
  }

  const PreparedSegment& segment(PipelineId id) const {
    return *backend->prepared->segments.at(SegmentKey{id, 0, kCardDevice});
  }

  // The logits of one run of the pipeline (0 prefill, 1 decode) into `output`.
  std::vector<float> run_into(PipelineId id, std::optional<ForwardTracingMeta> meta, const sprinter::Buffer& output) {
    // Inputs are sized from the segment's own bindings but not filled, as no test here depends on
    // their contents.
    std::vector<sprinter::Buffer> inputs;
    for (const TensorBinding& binding : segment(id).tensors.inputs) {
      inputs.push_back(exact_buffer(binding.dtype, binding.layout.min_len()));
    }
    const std::vector<sprinter::Buffer> outputs = base::async::block_on(
        runtime(), run_segment(backend->prepared, id, 0, kCardDevice, std::move(inputs), {output}, std::move(meta)));
    auto view = outputs[0].try_read_host();
    std::vector<float> logits(outputs[0].len());
    // Copying the bytes into floats relies on an F32 output. The copy also keeps this result
    // unchanged when a later run writes to the same buffer.
    std::memcpy(logits.data(), view->bytes().data(), view->bytes().size());
    return logits;
  }

  // The token of each logits row of one run of the pipeline into a fresh buffer.
  std::vector<std::uint64_t> run(PipelineId id, std::optional<ForwardTracingMeta> meta) {
    const std::vector<float> logits =
        run_into(id, std::move(meta), exact_buffer(DType::F32, segment(id).tensors.outputs[0].layout.min_len()));
    std::vector<std::uint64_t> tokens;
    for (std::uint64_t row = 0; row < logits.size() / kVocab; ++row) {
      const auto begin = logits.begin() + static_cast<std::ptrdiff_t>(row * kVocab);
      // The position of the largest logit within its row. This ignores smaller leftovers elsewhere
      // in the row, so the tests on reused buffers compare whole rows from run_into() instead.
      tokens.push_back(static_cast<std::uint64_t>(std::max_element(begin, begin + kVocab) - begin));
    }
    return tokens;
  }
};

ForwardTracingMeta decode_of(std::vector<std::uint64_t> samples) {
  // The leading false marks a decode run; the prefill runs below pass true. Samples take the rows
  // in the order given.
  return ForwardTracingMeta{false, samples, samples.size(), std::nullopt, std::nullopt};
}

using Tokens = std::vector<std::uint64_t>;

TEST(MockBackend, FixedTargetsEndSamplesAfterTheirDecodeRuns) {
  MockEngine engine(R"({"beam_width": 1, "dma_throughput_per_pe": 1, "eos_token_id": 7,
                        "token_generating_strategy": {"Fixed": 3}})");
  ASSERT_TRUE(engine.build());
  // Not counted towards the target of 3 either: sample 1 still needs three decode runs after this
  // one.
  EXPECT_EQ(engine.run(0, ForwardTracingMeta{true, {1}, 1, {}, {}}), Tokens{42}) << "a prefill never ends a sample";
  // Rows without a sample carry the ordinary token 42, so two samples still give four rows.
  EXPECT_EQ(engine.run(1, decode_of({1, 2})), (Tokens{42, 42, 42, 42}));
  EXPECT_EQ(engine.run(1, decode_of({1, 2})), (Tokens{42, 42, 42, 42}));
  EXPECT_EQ(engine.run(1, decode_of({1, 3})), (Tokens{7, 42, 42, 42})) << "sample 1's third decode run";
  EXPECT_EQ(engine.run(1, decode_of({1, 2})), (Tokens{7, 7, 42, 42})) << "every later run ends sample 1 again";
  // Counts belong to the sample id, not to the row, so swapping the two changes nothing.
  EXPECT_EQ(engine.run(1, decode_of({2, 1})), (Tokens{7, 7, 42, 42}));
  // Samples 1, 2 and 3; those that have ended are still tracked.
  EXPECT_EQ(engine.mock.samples().tracked(), 3u);

  MockEngine zero(R"({"beam_width": 1, "dma_throughput_per_pe": 1, "eos_token_id": 7,
                      "token_generating_strategy": {"Fixed": 0}})");
  ASSERT_TRUE(zero.build());
  // A target of 0 ends the sample in its first decode run, since there is no earlier one.
  EXPECT_EQ(zero.run(1, decode_of({5})), (Tokens{7, 42, 42, 42}));
}

TEST(MockBackend, BeamRowsFollowTheirSampleAndEnginesCountApart) {
  // The list is indexed by sample id: sample 10 has length 1 and sample 11 has length 2. With a
  // beam width of 2 each sample fills two neighbouring rows, so the four rows hold two samples.
  const std::string meta = R"({"beam_width": 2, "dma_throughput_per_pe": 1, "eos_token_id": 9,
                               "token_generating_strategy": {"SidToTokenLength": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2]}})";
  MockEngine first(meta);
  ASSERT_TRUE(first.build());
  EXPECT_EQ(first.run(1, decode_of({10, 11})), (Tokens{9, 9, 42, 42}));
  EXPECT_EQ(first.run(1, decode_of({10, 11})), (Tokens{9, 9, 9, 9}));

  MockEngine second(meta);
  ASSERT_TRUE(second.build());
  // Sample 11 had already reached its length of 2 in the first engine. Here this is its first run,
  // so it goes on.
  EXPECT_EQ(second.run(1, decode_of({11})), (Tokens{42, 42, 42, 42})) << "another engine's sample 11 starts afresh";

  EXPECT_EQ(target_length(token_strategy::SidToTokenLength{{5, 7, 9}}, 1), 7u);
  // Both bounds are inclusive, so equal bounds leave a single possible value.
  EXPECT_EQ(target_length(token_strategy::Uniform{4, 4}, 3), 4u);
  // A mean of -100 draws negative lengths, which must be raised to at least 1.
  EXPECT_GE(target_length(token_strategy::Gaussian{-100, 1}, 3), 1u);
}

// Zero logits with 1 at each row's token.
std::vector<float> one_hot(const Tokens& tokens) {
  std::vector<float> logits(tokens.size() * kVocab);
  for (std::size_t row = 0; row < tokens.size(); ++row) logits[row * kVocab + tokens[row]] = 1.0F;
  return logits;
}

// A run into a buffer that held anything before leaves exactly its one-hot rows: the bytes of a
// storage never written, its last run's rows, an entry that a tensor view wrote, another window.
TEST(MockBackend, ARunIntoAUsedBufferLeavesOnlyItsOwnRows) {
  MockEngine engine(R"({"beam_width": 1, "dma_throughput_per_pe": 1, "eos_token_id": 7,
                        "token_generating_strategy": {"Fixed": 2}})");
  ASSERT_TRUE(engine.build());
  const std::uint64_t len = engine.segment(1).tensors.outputs[0].layout.min_len();
  ASSERT_EQ(len, 4 * kVocab);
  // 3 is larger than the 1 of a one-hot row, so any entry left over would also win the row. The
  // extra kVocab elements make room for a second window one row further on.
  const std::vector<float> garbage(len + kVocab, 3.0F);
  std::vector<std::byte> bytes(garbage.size() * sizeof(float));
  std::memcpy(bytes.data(), garbage.data(), bytes.size());
  const sprinter::Buffer storage = *sprinter::Buffer::from_vec(DType::F32, std::move(bytes));
  const sprinter::Buffer first = storage.slice(0, len);
  // Each call makes a new tensor over the same buffer, so writes and reads go around the mock's
  // own runs.
  const auto tensor = [&] { return ShapedTensor<float, 3>::from_host_buffer({{4, 1, kVocab}, 0, {}, first}); };

  EXPECT_EQ(engine.run_into(1, decode_of({1, 2}), first), one_hot({42, 42, 42, 42})) << "a storage never written";
  EXPECT_EQ(engine.run_into(1, decode_of({1, 3}), first), one_hot({7, 42, 42, 42})) << "sample 1 ends";
  // Element 2 * 64 + 5 = 133 of the window. The next run has to clear it although no run wrote it.
  tensor().view().at({2, 0, 5}) = 9.0F;
  EXPECT_EQ(engine.run_into(1, decode_of({4}), first), one_hot({42, 42, 42, 42})) << "an entry a view wrote";
  (void)tensor().read_view();
  EXPECT_EQ(engine.run_into(1, decode_of({4, 5}), first), one_hot({7, 42, 42, 42})) << "after a reader";
  // Row r of this window is row r + 1 of the storage, so three of its four rows overlap the first
  // window. The run must not rely on what it last wrote through the other one.
  const sprinter::Buffer second = storage.slice(kVocab, kVocab + len);
  EXPECT_EQ(engine.run_into(1, decode_of({5}), second), one_hot({7, 42, 42, 42})) << "another window of the storage";
  // Samples 6 and 8 are new here, so each row is back at 42. The next run is their second and ends
  // both.
  EXPECT_EQ(engine.run_into(1, decode_of({6, 8}), first), one_hot({42, 42, 42, 42}))
      << "a window that a run into an overlapping one wrote";
  EXPECT_EQ(engine.run_into(1, decode_of({6, 8}), second), one_hot({7, 7, 42, 42})) << "and back";
}

// Runs into windows of one storage that do not overlap keep each other's rows: each window
// still gets exactly its own rows, from its last run on.
TEST(MockBackend, RunsIntoSeparateWindowsOfAStorageLeaveEachItsOwnRows) {
  MockEngine engine(R"({"beam_width": 1, "dma_throughput_per_pe": 1, "eos_token_id": 7,
                        "token_generating_strategy": {"Fixed": 2}})");
  ASSERT_TRUE(engine.build());
  const std::uint64_t len = engine.segment(1).tensors.outputs[0].layout.min_len();
  const std::vector<float> garbage(2 * len, 3.0F);
  std::vector<std::byte> bytes(garbage.size() * sizeof(float));
  std::memcpy(bytes.data(), garbage.data(), bytes.size());
  const sprinter::Buffer storage = *sprinter::Buffer::from_vec(DType::F32, std::move(bytes));
  // Elements 0 to 255 and 256 to 511: neighbours that share a storage but no element.
  const sprinter::Buffer windows[] = {storage.slice(0, len), storage.slice(len, 2 * len)};
  EXPECT_EQ(engine.run_into(1, decode_of({1, 2}), windows[0]), one_hot({42, 42, 42, 42}));
  EXPECT_EQ(engine.run_into(1, decode_of({3, 4}), windows[1]), one_hot({42, 42, 42, 42}));
  EXPECT_EQ(engine.run_into(1, decode_of({1, 5}), windows[0]), one_hot({7, 42, 42, 42}));
  EXPECT_EQ(engine.run_into(1, decode_of({5, 9}), windows[1]), one_hot({7, 42, 42, 42}));
  EXPECT_EQ(engine.run_into(1, decode_of({6, 10}), windows[0]), one_hot({42, 42, 42, 42}));
  // Written into window 1 while the next run goes to window 0. The stray 9 must still be noticed
  // and cleared when window 1 is used again two lines on.
  ShapedTensor<float, 3>::from_host_buffer({{4, 1, kVocab}, 0, {}, windows[1]}).view().at({3, 0, 9}) = 9.0F;
  EXPECT_EQ(engine.run_into(1, decode_of({6}), windows[0]), one_hot({7, 42, 42, 42})) << "after a view wrote";
  EXPECT_EQ(engine.run_into(1, decode_of({10}), windows[1]), one_hot({7, 42, 42, 42}));
  const std::uint64_t prefill = engine.segment(0).tensors.outputs[0].layout.min_len();
  // The prefill output is one row of 64, lying over row 0 of window 0, and it leaves a 1 at token
  // 42 there. The next decode run into that window needs token 7 in the row, so it must clear that
  // entry.
  EXPECT_EQ(engine.run_into(0, ForwardTracingMeta{true, {11}, 1, {}, {}}, storage.slice(0, prefill)),
            one_hot({42}));
  EXPECT_EQ(engine.run_into(1, decode_of({9}), windows[0]), one_hot({7, 42, 42, 42}))
      << "a window that another pipeline's run overlapped";
}

// Without a metadata path, or with one that is no UTF-8 text, each segment warns and takes the
// defaults: every row at token 42.
TEST(MockBackend, AnAbsentOrUnreadablePathGivesTheDefaults) {
  // The byte 0xff occurs in no valid UTF-8 text, so the second path cannot be read as a string. It
  // gets the same warning as a variable that is not set.
  for (const char* path : {static_cast<const char*>(nullptr), "/tmp/meta\xff.json"}) {
    MockEngine engine("");
    // Set after construction, when the guard has already saved the old value, and before build(),
    // which reads it.
    if (path != nullptr) ::setenv(kMockEngineMetaPath.data(), path, 1);
    const test::RecordedEvents events;
    const auto built = engine.build();
    ASSERT_TRUE(built) << built.error().display();
    const std::vector<std::string> lines = events.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN velmora_generator::backend::mock: MOCK_ENGINE_META_PATH is not set. Using default mock "
                         "engine metadata"),
              2)
        << "one per segment";
    EXPECT_EQ(engine.run(1, decode_of({4})), (Tokens{42, 42, 42, 42}));
  }
}

TEST(MockBackend, AnEncoderRunWithoutTracingMetaIsAPrefill) {
  MockEngine engine("");
  ASSERT_TRUE(engine.build());
  // Without tracing data no sample is named, so no row can end, even on the decode pipeline.
  EXPECT_EQ(engine.run(1, std::nullopt), (Tokens{42, 42, 42, 42}));
}

TEST(MockBackend, MetadataThatWouldWriteOutOfBoundsIsRefused) {
  // Token ids index into a row of 64, so an EOS id of 64 is the first one out of range. Each case
  // breaks one rule and leaves the rest valid, so its message can come only from that rule.
  const struct {
    const char* meta;
    std::uint64_t layers;
    const char* error;
  } cases[] = {
      {R"({"beam_width": 1, "dma_throughput_per_pe": 1, "eos_token_id": 64, "token_generating_strategy": "Infinite"})",
       6,
       "invalid configuration: the mock writes tokens 42 and 64 into the logits logits of 64 tokens: both must lie "
       "below it"},
      {R"({"beam_width": 1, "dma_throughput_per_pe": 1, "eos_token_id": 1, "token_generating_strategy": {"Uniform": [5, 4]}})",
       6, "invalid configuration: the mock's Uniform strategy has low 5 above high 4"},
      {R"({"beam_width": 0, "dma_throughput_per_pe": 1, "eos_token_id": 1, "token_generating_strategy": "Infinite"})",
       6, "invalid configuration: the mock engine metadata's beam_width must be at least 1"},
      {R"({"model_type": "Gptj", "beam_width": 1, "dma_throughput_per_pe": 1, "eos_token_id": 1,
           "token_generating_strategy": "Infinite"})",
       3,
       "invalid configuration: the mock's run-time estimate needs a model of at least 4 layers, the configuration "
       "names 3"},
  };
  for (const auto& c : cases) {
    MockEngine engine(
        c.meta, 4, [](const CostQuery&) -> base::Result<std::uint64_t, std::string> { return 0; }, c.layers);
    const auto built = engine.build();
    ASSERT_FALSE(built) << c.meta;
    EXPECT_EQ(built.error().display(), c.error);
  }
  // Here the metadata and the six layers are fine and only the cost model fails. The estimates are
  // made while building, so its error comes out of build(), with a prefix.
  MockEngine failing(R"({"model_type": "Bert", "beam_width": 1, "dma_throughput_per_pe": 1, "eos_token_id": 1,
                          "token_generating_strategy": "Infinite"})",
                     4, [](const CostQuery&) -> base::Result<std::uint64_t, std::string> {
                       return base::unexpected(std::string("RuntimeError: the raise fault is on"));
                     });
  const auto built = failing.build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "python runtime error: RuntimeError: the raise fault is on");
}

TEST(MockBackend, EstimatesPaceRunsByTheirSparseRatios) {
  // The time map is logged at trace level, so the level must be raised before the build.
  base::log::set_max_level(base::log::LevelFilter::Trace);
  std::vector<CostQuery> asked;
  // The first position's cycles name the grid point: 10^6 x (prompt index x 100 + decode index),
  // so that the estimates are milliseconds, longer than any run.
  const CostModel cost = [&](const CostQuery& query) -> base::Result<std::uint64_t, std::string> {
    // The grid has 100 x 100 points with several positions each, so only the first few queries are
    // kept.
    if (asked.size() < 3) asked.push_back(query);
    // The other positions cost nothing, so the number of layers they stand for does not disturb
    // the total.
    if (query.position != "first") return 0;
    // Rounding recovers the whole index from a ratio of k/99, which may be slightly off in
    // floating point. Point (0, 1) costs 10^6 cycles and is logged as 1000 us, so 1000 cycles make
    // one microsecond.
    return 1000000 * (static_cast<std::uint64_t>(std::round(query.prompt_sparse_ratio * 99)) * 100 +
                      static_cast<std::uint64_t>(std::round(query.decode_sparse_ratio * 99)));
  };
  MockEngine engine(R"({"model_type": {"Llama3_1_8b": null}, "beam_width": 4, "dma_throughput_per_pe": 163,
                        "eos_token_id": 1, "token_generating_strategy": "Infinite"})",
                    8, cost);
  {
    // A recorder of its own, so the build's lines stay apart from those of the later run.
    const test::RecordedEvents built;
    ASSERT_TRUE(engine.build());
    const std::vector<std::string> lines = built.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.starts_with(
                                         "TRACE velmora_generator::backend::mock: estimated time map in us:\n"
                                         "{(0, 0): 0, (0, 1): 1000, ") &&
                                     line.ends_with(", (99, 98): 9998000, (99, 99): 9999000}");
                            }),
              2)
        << "one map per segment, in grid order";
  }
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].model, "llama3_1_8b");
  EXPECT_EQ(asked[1].position, "mid");
  const PreparedModel& model = engine.backend->prepared->models.models.at(0);
  // 50 * 100 + 50 = 5050 units of 1000 us each, so the field holds 5050000, the same number as the
  // map has there.
  EXPECT_EQ(model.pipelines[1].estimated_cycle, 5050000u) << "the grid point (50, 50)";

  const test::RecordedEvents events;
  ForwardTracingMeta greedy = decode_of({1});
  // 0.3 * 99 = 29.7 rounds to index 30, and with a common ratio of 0 the point (0, 30) gives 30000
  // us. The log shows the float widened to double, hence the long fraction.
  greedy.sparse_select_ratio_decode = 0.3F;
  (void)engine.run(1, greedy);
  base::log::set_max_level(base::log::LevelFilter::Info);
  const std::vector<std::string> lines = events.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("< estimated 30000 us (sparse ratio common: 0.0, unique: 0.30000001192092896)") !=
           std::string::npos;
  }));

  const PipelineDesc decode{"m-kv7-b8-attn8", "m", Phase::Decode, 8, 1024, 1023};
  // For decode the batch of 8 is divided by 4, which gives 2. With 1023 of 1024 positions cached,
  // one is left to compute.
  const CostQuery query = cost_query(MockModelType::Gptj, 4, 4, 163, decode, 7, 0.0, 0.5);
  EXPECT_EQ(query.batch, 2u);
  EXPECT_EQ(query.position, "last");
  EXPECT_EQ(query.seq_len, 1u);
  EXPECT_EQ(query.kv_cache_len, 1023u);
  EXPECT_EQ(query.kv_comp_len, 1024u);
  PipelineDesc prefill = decode;
  prefill.phase = Phase::Prefill;
  // The same description as a prefill keeps its full batch of 8.
  EXPECT_EQ(cost_query(MockModelType::Gptj, 4, 4, 163, prefill, 0, 0, 0).batch, 8u);
}

// Each ratio goes to its nearest multiple of 1/99 (half away from zero), clamped to the grid:
// also ratios that have no integer index, and NaN, which takes the first.
TEST(MockBackend, TheGridPointOfAnyRatio) {
  EstimatedTimeMap map;
  // Each entry holds its own index, so a lookup shows which point was chosen: first index times
  // 100 plus the second.
  for (std::uint64_t k = 0; k < map.micros.size(); ++k) map.micros[k] = k;
  constexpr double kEndless = std::numeric_limits<double>::infinity();
  const struct {
    // 0.5 * 99 = 49.5 goes up to 50, and -0.004 * 99 = -0.396 goes to 0. Values such as 1e30 must
    // be clamped before the conversion, because casting a double that does not fit an integer is
    // undefined.
    double ratio;
    std::uint64_t index;
  } cases[] = {{0.0, 0},  {static_cast<double>(0.3F), 30}, {0.5, 50}, {1.0, 99},        {-0.004, 0}, {1.004, 99},
               {-1, 0},   {2, 99},                         {1e30, 99}, {-1e30, 0},       {kEndless, 99},  {-kEndless, 0},
               {std::nan(""), 0}};
  for (const auto& c : cases) {
    // Both arguments are tried, as each has its own place in the index: 0.3 gives 3050 as the
    // first and 5030 as the second.
    EXPECT_EQ(map.at(c.ratio, 0.5), c.index * 100 + 50) << c.ratio;
    EXPECT_EQ(map.at(0.5, c.ratio), 5000 + c.index) << c.ratio;
  }
}

// A segment's alias is its pipeline's phase label, not the pipeline's name; the metadata shows
// its five fields.
TEST(MockBackend, ItsConstructionLogNamesThePhaseLabelAndAnAbsentEstimateMap) {
  // The model name holds a quote, which would stand out in the quoted alias if the pipeline's name
  // were used. No model_type is given, so there is nothing to estimate.
  MockEngine engine(R"({"beam_width": 1, "dma_throughput_per_pe": 163, "eos_token_id": 1,
                        "token_generating_strategy": "Infinite"})",
                    4, nullptr, 6, "m\"q");
  base::log::set_max_level(base::log::LevelFilter::Trace);
  const test::RecordedEvents events;
  const auto built = engine.build();
  // Lowered before the assertion, which returns from the test on failure and would otherwise leave
  // trace logging on for later tests.
  base::log::set_max_level(base::log::LevelFilter::Info);
  ASSERT_TRUE(built) << built.error().display();
  std::vector<std::string> mock_lines;
  for (const std::string& line : events.lines()) {
    // Trace level lets other lines through as well, so only the two kinds under test are kept.
    if (line.find("pipeline_alias") != std::string::npos || line.find("estimated time map") != std::string::npos) {
      mock_lines.push_back(line);
    }
  }
  // Two segments with two lines each, in pipeline order: the metadata, then the map.
  ASSERT_EQ(mock_lines.size(), 4u);
  const std::string meta =
      "INFO velmora_generator::backend::mock: MockEngineMeta: MockEngineMeta { model_type: None, beam_width: 1, "
      "dma_throughput_per_pe: 163, eos_token_id: 1, token_generating_strategy: Infinite } for pipeline_alias ";
  EXPECT_EQ(mock_lines[0], meta + R"(Some("Prefill [1, 8]"))") << "m\"q-kv0-b1-attn8";
  EXPECT_EQ(mock_lines[1], "TRACE velmora_generator::backend::mock: estimated time map in us:\nNone");
  EXPECT_EQ(mock_lines[2], meta + R"(Some("Decode [4, 8]"))") << "m\"q-kv7-b4-attn8";
}

}  // namespace
}  // namespace generator
