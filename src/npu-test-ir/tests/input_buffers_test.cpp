/*
 * Tests the generation of input buffers for a graph, from a list of specs matched to inputs by
 * position. Small graphs are built in memory, buffers are generated, and their bytes, sizes or
 * shared storage are checked. The fixture installs a log subscriber, so the digest messages also
 * show how many buffers were made and in what order, and it keeps the two random-buffer settings
 * out of the results. Mask values are tested both through the graph and directly.
 */
#include "npu-test-ir/input_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/event.h"
#include "base/testing/temp_dir.h"
#include "element_types.h"
#include "npu-ir-common/shape/labeled_shape.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/unlabeled_shape.h"
#include "npu-test-ir/mask_values.h"
#include "scoped_env.h"

namespace npu_test_ir {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using testing::ScopedEnv;

// An EDF graph whose inputs are the given tensors, under the indices 10, 11, ...
npu_ir::VelmoraIr graph_of(std::vector<TensorLike> tensors) {
  npu_ir::EdfGraph graph;
  // Each tensor is entered twice under one index, in the ordered input list and in the placeholder
  // map; the list gives the position that specs are matched to.
  for (uint64_t i = 0; i < tensors.size(); ++i) {
    graph.inputs.push_back(TensorIndex{10 + i});
    graph.placeholders.inner.emplace(TensorIndex{10 + i}, std::move(tensors[i]));
  }
  return npu_ir::ir_level::Edf{std::move(graph)};
}

TensorLike flat(uint64_t count, ElementKind kind) {
  // One unlabelled axis of `count` elements, for tests where only the element count matters.
  return TensorLike(npu_ir_common::UnlabeledShape{{count}}, testing::type_of(kind));
}

class RecordedEvents : public base::log::Subscriber {
 public:
  void on_event(const base::log::Event& event) override {
    // Guards the list against events logged from several threads at once.
    std::lock_guard lock(mutex_);
    // Other targets are dropped, so unrelated logging cannot upset the exact comparisons.
    if (event.target == "npu_test_ir::generate_input_buffers") messages_.push_back(event.message);
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so callers can go on reading while events arrive.
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

struct InputBuffers : ::testing::Test {
  InputBuffers() {
    // Raised before generation so that events down to Debug level can reach the recorder. Members
    // are initialised before this body runs, so `events` already exists when it is installed.
    base::log::set_max_level(base::log::LevelFilter::Debug);
    previous = base::log::set_subscriber(events);
  }
  ~InputBuffers() override {
    // The former subscriber returns first; the level is then set to Info, not to a remembered
    // value.
    base::log::set_subscriber(previous);
    base::log::set_max_level(base::log::LevelFilter::Info);
  }
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<base::log::Subscriber> previous;
  // Both settings are read at every call, so a value left in the developer's shell would change
  // the random buffers. As members they last for the whole test.
  ScopedEnv full{"FULL_RANGE_RANDOM_BUFFER", std::nullopt};
  ScopedEnv sigma{"NORMAL_RANDOM_BUFFER_STD_DEV", std::nullopt};
};

TEST_F(InputBuffers, SpecsByPositionWithRandomPastTheList) {
  const npu_ir::VelmoraIr ir =
      graph_of({flat(6, ElementKind::Float32), flat(5, ElementKind::RawInt4), flat(3, ElementKind::Int32)});
  const IrBuffer given = IrBuffer::from_vec(std::vector<uint8_t>{1, 2, 3});
  // Two specs for three tensors: the third input falls back to random values.
  const std::vector<InputBufferSpec> specs = {input_spec::Zeros{}, input_spec::GivenBuffer{given}};
  const std::vector<IrBuffer> buffers = generate_input_buffers(ir, specs).value();
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(buffers[0].as_slice().begin(), buffers[0].as_slice().end()),
            std::vector<uint8_t>(24, 0));
  // Equal addresses show that a given buffer is passed through without copying its bytes.
  EXPECT_EQ(buffers[1].as_slice().data(), given.as_slice().data());
  // Three 32-bit integers take 12 bytes.
  EXPECT_EQ(buffers[2].len(), 12u);
  // The digests are those of Python's hashlib.md5 over the same bytes.
  EXPECT_EQ(events->messages(), (std::vector<std::string>{"Generated buffer 0: md5 1681ffc6e046c7af98c9e6c232a3fe0a",
                                                          "Generated buffer 1: md5 5289df737df57326fcdd22597afb1fac",
                                                          events->messages().at(2)}));
  // The third buffer is random, so its digest is unknown; the list comparison above sets that
  // entry against itself, and only its prefix and its 32 digits are checked here.
  EXPECT_TRUE(events->messages().at(2).starts_with("Generated buffer 2: md5 "));
  EXPECT_EQ(events->messages().at(2).size(), std::string("Generated buffer 2: md5 ").size() + 32);
  // Specs beyond the inputs are ignored, and a graph without inputs logs nothing, which the
  // unchanged count below confirms.
  EXPECT_TRUE(generate_input_buffers(graph_of({}), specs).value().empty());
  EXPECT_EQ(events->messages().size(), 3u);
}

TEST_F(InputBuffers, DefaultSourcesAreOneRandomSourceAndAReadableOneGivesItsFile) {
  const std::vector<InputBufferSpec> defaults = default_buffer_sources();
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<input_spec::Random>(defaults[0]));

  // A file-backed source: the file's bytes are the input as they are, read once for every copy.
  const base::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "input";
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // source is read.
  std::ofstream(path, std::ios::binary) << "abc";
  const input_spec::Readable readable{npu_ir::ReadableBuffer::from_path(path)};
  const std::vector<InputBufferSpec> specs = {readable, readable};
  // Each tensor would need 16 bytes, yet the 3 bytes of the file are accepted: the length is not
  // matched to the shape.
  const npu_ir::VelmoraIr ir = graph_of({flat(4, ElementKind::Float32), flat(4, ElementKind::Float32)});
  const std::vector<IrBuffer> buffers = generate_input_buffers(ir, specs).value();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(std::string(buffers[0].as_slice().begin(), buffers[0].as_slice().end()), "abc");
  // Both specs copy one source, and the shared address shows that its contents are loaded only
  // once.
  EXPECT_EQ(buffers[1].as_slice().data(), buffers[0].as_slice().data());
}

TEST_F(InputBuffers, FirstFailureEndsTheCall) {
  const npu_ir::VelmoraIr ir =
      graph_of({flat(4, ElementKind::Float32), flat(4, ElementKind::Float32), flat(4, ElementKind::Float32)});
  // The failing spec sits in the middle, so one buffer comes before it and one would come after.
  const std::vector<InputBufferSpec> specs = {input_spec::Zeros{}, input_spec::RandomWithDummy{}, input_spec::Zeros{}};
  auto result = generate_input_buffers(ir, specs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "RandomWithDummy is deprecated");
  // Only buffer 0, sixteen zero bytes, was logged: each buffer is reported as it is made, and the
  // third is never reached.
  EXPECT_EQ(events->messages(), (std::vector<std::string>{"Generated buffer 0: md5 4ae71336e44bf9bf79d2752e234818a5"}));
}

TEST_F(InputBuffers, GeneratedKindsFillEveryElement) {
  const npu_ir::VelmoraIr ir = graph_of({flat(5, ElementKind::Int4Decoded), flat(4, ElementKind::Int8),
                                         flat(3, ElementKind::Float32), flat(2, ElementKind::Int32)});
  // The callback gets the element count, not the byte count, so for two Int32 values it returns 2
  // bytes.
  auto custom = std::make_shared<const input_spec::Custom::Make>([](const npu_ir_common::ElementType&, uint64_t count) {
    return IrBuffer::from_vec(std::vector<uint8_t>(count, 9));
  });
  const std::vector<InputBufferSpec> specs = {input_spec::Random{}, input_spec::Sequential{},
                                              input_spec::Uniform{1.0, 2.0, false}, input_spec::Custom{custom}};
  const std::vector<IrBuffer> buffers = generate_input_buffers(ir, specs).value();
  // Int4Decoded keeps one value a byte: the buffer matches the tensor's size.
  EXPECT_EQ(buffers[0].len(), 5u);
  EXPECT_EQ(buffers[1].len(), 4u);
  // The upper bound must not appear: values lie in [1, 2).
  for (const float v : buffers[2].as_typed_slice<float>()) EXPECT_TRUE(v >= 1.0f && v < 2.0f);
  // A custom buffer is taken as it is, 2 bytes long, although two Int32 values would fill 8.
  EXPECT_EQ(buffers[3].len(), 2u);
}

TEST_F(InputBuffers, MaskChunksHoldBothValues) {
  // 12 splits into three chunks of 4, while 10 leaves a remainder of 2 and must be refused.
  const npu_ir::VelmoraIr ir = graph_of({flat(12, ElementKind::Int32), flat(10, ElementKind::Int32)});
  const std::vector<InputBufferSpec> specs = {input_spec::RandomMask{4, false}, input_spec::RandomMask{4, false}};
  npu_alu::TestRng rng = npu_alu::TestRng::thread_local_source();
  // Generating input 0 alone succeeds, because the second tensor's bad length is not looked at.
  const IrBuffer mask = generate_input_buffer(ir, 0, specs[0], rng).value();
  const auto values = mask.as_typed_slice<int32_t>();
  ASSERT_EQ(values.size(), 12u);
  for (size_t chunk = 0; chunk < 3; ++chunk) {
    const auto part = values.subspan(chunk * 4, 4);
    // Zeros and ones together must fill the chunk, which rules out any third value; the two lines
    // below then require both to occur.
    EXPECT_EQ(std::count(part.begin(), part.end(), 0) + std::count(part.begin(), part.end(), 1), 4);
    EXPECT_NE(std::find(part.begin(), part.end(), 0), part.end());
    EXPECT_NE(std::find(part.begin(), part.end(), 1), part.end());
  }
  // Generating all inputs meets the second tensor and returns its error instead of a partial list.
  auto refused = generate_input_buffers(ir, specs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "total buffer length 10 should be divided by chunk_size 4");
}

TEST(MaskValues, ChunkSizesThatCannotHoldBothValuesAreErrors) {
  npu_alu::TestRng rng = npu_alu::TestRng::seeded(3);
  // The last case has no chunk size, so the count of 0 stands in for it and the message names
  // chunk 0.
  const struct {
    uint64_t count;
    std::optional<uint64_t> chunk;
    std::string message;
  } cases[] = {
      {4, 0, "chunk_size 0 of a mask of 4 values is below 2: a chunk must hold both 0 and 1"},
      {4, 1, "chunk_size 1 of a mask of 4 values is below 2: a chunk must hold both 0 and 1"},
      {0, std::nullopt, "chunk_size 0 of a mask of 0 values is below 2: a chunk must hold both 0 and 1"},
  };
  for (const auto& c : cases) {
    auto values = mask_values(c.count, c.chunk, false, rng);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().message(), c.message);
  }
  // Independent drawing skips the chunk checks, so zero values are allowed here.
  EXPECT_TRUE(mask_values(0, std::nullopt, true, rng).value().empty());
  const std::vector<int32_t> bits = random_bit_values(1000, rng);
  EXPECT_EQ(std::count(bits.begin(), bits.end(), 0) + std::count(bits.begin(), bits.end(), 1), 1000);
  // About 500 ones are expected with a standard deviation near 16, so 400 is a loose bound, and
  // the fixed seed makes the outcome repeat.
  EXPECT_GT(std::count(bits.begin(), bits.end(), 1), 400);
}

TEST_F(InputBuffers, SeededMasksRepeat) {
  const ScopedEnv seed("PROPTEST_SEED", "12345");
  const npu_ir::VelmoraIr ir = graph_of({flat(64, ElementKind::Int32), flat(64, ElementKind::Int32)});
  const std::vector<InputBufferSpec> specs = {input_spec::RandomMask{8, false}, input_spec::RandomMask{8, false}};
  const std::vector<IrBuffer> buffers = generate_input_buffers(ir, specs).value();
  // Equal contents within one call mean that each buffer starts again from the seed; a single
  // stream running on through both would make them differ.
  EXPECT_TRUE(std::ranges::equal(buffers[0].as_slice(), buffers[1].as_slice()));
  // Shadows the valid seed for the rest of the test. A seed that is not a number must give an
  // error result, not a stop.
  const ScopedEnv bad("PROPTEST_SEED", "x1");
  EXPECT_FALSE(generate_input_buffers(ir, specs));
}

TEST_F(InputBuffers, ImageNeedsWidthAndHeight) {
  const npu_ir::VelmoraIr ir = graph_of({flat(4, ElementKind::Uint8)});
  // The three bytes match no image signature, so the error checked is the decoder's, although the
  // flat shape has no width or height either.
  auto refused = generate_input_buffers(
      ir, std::vector<InputBufferSpec>{input_spec::Image{IrBuffer::from_vec(std::vector<uint8_t>{1, 2, 3})}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The image format could not be determined");
}

// h=2, a broadcast tile of 3, w=4, in one class.
TensorLike broadcast_tensor(ElementKind kind) {
  using npu_ir_common::MultiShapeAxis;
  const auto plain = [](const char* label, uint64_t size, bool tile) -> MultiShapeAxis {
    const npu_ir_common::AxisTag tag =
        npu_ir_common::AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned(label), 1);
    // A tile axis marks repetition, so positions along it must hold the same value; the other axes
    // hold separate elements.
    if (tile) return npu_ir_common::PlainAxis{npu_ir_common::TileKind{}, npu_ir_common::OffsetAxis{tag, 0, size}, {}};
    return npu_ir_common::PlainAxis{npu_ir_common::OrigKind{}, npu_ir_common::OffsetAxis{tag, 0, size}, {}};
  };
  // The axes are listed from outermost to innermost, so element (h, b, w) sits at h * 12 + b * 4 +
  // w, 24 elements in all.
  npu_ir_common::MultiShape shape;
  shape.shape.insert_or_assign(
      npu_ir_common::AxisClass::InSlice,
      std::vector<MultiShapeAxis>{plain("h", 2, false), plain("#", 3, true), plain("w", 4, false)});
  return TensorLike(npu_ir_common::Shape(std::move(shape)), testing::type_of(kind));
}

TEST_F(InputBuffers, BroadcastAxisRepeatsOneValue) {
  const npu_ir::VelmoraIr ir =
      graph_of({broadcast_tensor(ElementKind::Float32), broadcast_tensor(ElementKind::RawInt4)});
  // With an empty spec list every input is random, so the repetition comes from the shape alone.
  const std::vector<IrBuffer> buffers = generate_input_buffers(ir, {}).value();
  const auto floats = buffers[0].as_typed_slice<float>();
  ASSERT_EQ(floats.size(), 24u);
  std::set<float> distinct;
  for (size_t h = 0; h < 2; ++h) {
    for (size_t w = 0; w < 4; ++w) {
      // Copies 1 and 2 are compared with copy 0: for h = 1 and w = 2, elements 18 and 22 must
      // equal element 14.
      for (size_t b = 1; b < 3; ++b) EXPECT_EQ(floats[h * 12 + b * 4 + w], floats[h * 12 + w]) << h << w << b;
      distinct.insert(floats[h * 12 + w]);
    }
  }
  // All 2 * 4 values differ, so nothing is repeated beyond the tile axis.
  EXPECT_EQ(distinct.size(), 8u);
  // Packed 4-bit values stay packed: 24 values in 12 bytes.
  ASSERT_EQ(buffers[1].len(), 12u);
  // Even elements are in the low half of a byte and odd ones in the high half: element 13 is the
  // high half of byte 6.
  const auto nibble = [&](size_t i) { return (buffers[1].as_slice()[i / 2] >> (4 * (i % 2))) & 0x0F; };
  for (size_t h = 0; h < 2; ++h) {
    // Offset 8 picks the last of the three copies. Distinct values are not demanded, since eight
    // draws from sixteen possible values often collide.
    for (size_t w = 0; w < 4; ++w) EXPECT_EQ(nibble(h * 12 + 8 + w), nibble(h * 12 + w));
  }
}

}  // namespace
}  // namespace npu_test_ir
