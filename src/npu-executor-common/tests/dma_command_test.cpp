// The DMA command on host buffers: the address generator's order, wrapping and refusals, the
// side plan's merging and limits, and the command's runs between memory kinds, with the runs
// cut at the input's end and the faults of a command refused before a byte leaves a buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/dma/address_generator.h"
#include "npu-executor-common/dma/dma_side_plan.h"
#include "npu-executor-common/tests/dispatch_outcome.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir/dma/dma_records.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::BufferType;
using npu_ir_common::Bundle;
using npu_ir_common::BundleAxis;
using npu_ir_common::NoneTag;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using K = npu_ir_common::ElementKind;

// Every address of the generator, or the error's text as the last entry.
std::vector<std::string> addresses(std::vector<uint16_t> limits, std::vector<int32_t> strides, int64_t base,
                                   int64_t modulus = 0) {
  std::vector<std::string> out;
  auto generator = dma::AddressGenerator::over(limits, strides, base, modulus);
  if (!generator) return {generator.error().message()};
  for (;;) {
    const auto next = generator->next();
    if (!next) return out.push_back(next.error().message()), out;
    if (!*next) return out;
    out.push_back(std::to_string(**next));
  }
}

TEST(AddressGenerator, CountsLikeAnOdometerAndWraps) {
  using V = std::vector<std::string>;
  EXPECT_EQ(addresses({2, 3}, {1, 10}, 100), (V{"100", "101", "110", "111", "120", "121"}));
  // A level of one position carries straight into the next.
  EXPECT_EQ(addresses({2, 1, 2}, {1, 1000, 10}, 0), (V{"0", "1", "10", "11"}));
  EXPECT_EQ(addresses({}, {}, 7), (V{"7"}));
  EXPECT_EQ(addresses({2, 0}, {1, 10}, 0), V{});
  EXPECT_EQ(addresses({}, {}, -5, 8), (V{"3"}));
  EXPECT_EQ(addresses({}, {}, 13, -8), (V{"5"}));
  EXPECT_EQ(addresses({3}, {-4}, 4, 6), (V{"4", "0", "2"}));
  EXPECT_EQ(addresses({}, {}, -1), (V{"generated address(-1) should be positive."}));
  EXPECT_EQ(addresses({3}, {-1}, 1), (V{"1", "0", "generated address(-1) should be positive."}));
  EXPECT_EQ(addresses({2}, {1}, std::numeric_limits<int64_t>::max()),
            (V{"the addresses of a loop nest at base 9223372036854775807 spanning 0..1 leave the 64-bit range"}));
  EXPECT_EQ(addresses({2}, {}, 0), (V{"a loop nest of 1 limits and 0 strides"}));
}

npu_ir_common::OriginalShape side(std::vector<std::pair<uint64_t, int64_t>> axes, int64_t base = 0) {
  npu_ir_common::OriginalShape shape;
  for (const auto& [size, stride] : axes) shape.axes.push_back({NoneTag{}, size, stride});
  shape.base = base;
  return shape;
}

TEST(DmaSidePlan, MergesContinuingAxesAndChecksTheSequencerLimits) {
  const auto plan = [](npu_ir_common::OriginalShape shape) { return dma::plan_dma_side(shape); };
  // [2:64, 4:16] continues into one level of 8 runs of 16; a unit axis outside is left out.
  const dma::DmaSidePlan merged = plan(side({{1, 5}, {2, 64}, {4, 16}}, 3)).value();
  EXPECT_EQ(merged.sizes, (npu_config::SequencerLimits{8, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(merged.strides, (std::array<int32_t, 8>{16, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(merged.base, 3);
  // Axes of one position or none take no loop, the innermost too; axes that jump stay apart.
  const dma::DmaSidePlan apart = plan(side({{3, 100}, {0, 7}, {2, 8}, {1, 4}})).value();
  EXPECT_EQ(apart.sizes, (npu_config::SequencerLimits{2, 3, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(apart.strides, (std::array<int32_t, 8>{8, 100, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(plan(side({{1, 16}})).value(), (dma::DmaSidePlan{{1, 1, 1, 1, 1, 1, 1, 1}, {}, 0}));
  // Merging stops where the count would leave 16 bits.
  EXPECT_EQ(plan(side({{2, 65535}, {65535, 1}})).value().sizes[1], 2);

  std::vector<std::pair<uint64_t, int64_t>> nine;
  for (int64_t k = 0; k < 9; ++k) nine.push_back({2, int64_t{1} << (2 * (9 - k))});
  EXPECT_EQ(plan(side(nine)).error().message(), "insufficient sequencer entries: required 9");
  EXPECT_NE(plan(side({{70000, 3}})).error().message().find("70000 is too large for Limit"), std::string::npos);
  EXPECT_EQ(plan(side({{2, 4}}, -1)).error().message(), "out of range integral type conversion attempted");
  EXPECT_EQ(plan(side({{2, int64_t{1} << 33}, {3, 1}})).error().message(),
            "out of range integral type conversion attempted");
}

BundleAxis axis(uint64_t size, int64_t source_stride, int64_t destination_stride) {
  return {NoneTag{}, size, {source_stride, destination_stride}};
}

npu_ir::op::DmaCommand command(std::vector<Bundle> bundles, BufferType input_type = BufferType::Spm,
                               BufferType output_type = BufferType::Spm,
                               std::optional<TensorIndex> shared = std::nullopt) {
  return {TensorIndex{0}, shared, TensorIndex{1}, npu_ir::DmaCommand{std::move(bundles), input_type, output_type}};
}

std::vector<uint8_t> ramp(std::size_t n, uint8_t first = 1) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TensorLike bytes(std::vector<uint8_t> values, uint64_t shape_elements = 0) {
  const uint64_t elements = shape_elements != 0 ? shape_elements : values.size();
  return tensor<uint8_t>(dims({elements}), K::RawInt8, std::move(values));
}

std::vector<uint8_t> run(const npu_ir::op::DmaCommand& op, const TensorLikeMap& map) {
  return values_of<uint8_t>(calculate_inner(op, map).value());
}

TEST(DmaCommand, CopiesRunsOfTheSourcesInnermostStride) {
  const TensorLikeMap map = map_of({bytes(ramp(64)), TensorLike(dims({128}), K::RawInt8)});
  // Four runs of 16 bytes, 32 bytes apart in the output.
  std::vector<uint8_t> expected(128, 0);
  for (int run_index = 0; run_index < 4; ++run_index) {
    for (int k = 0; k < 16; ++k) expected[32 * run_index + k] = static_cast<uint8_t>(16 * run_index + k + 1);
  }
  EXPECT_EQ(run(command({{{0, 0}, {axis(4, 16, 32)}}}), map), expected);
  // An empty command gives zeros of the output's size.
  EXPECT_EQ(run(command({}), map), std::vector<uint8_t>(128, 0));
  // Runs at the input's end: 56.. copies 8 bytes, 64.. nothing.
  std::vector<uint8_t> tail(128, 0);
  for (int k = 0; k < 8; ++k) tail[k] = static_cast<uint8_t>(57 + k);
  EXPECT_EQ(run(command({{{56, 0}, {axis(3, 16, 16)}}}), map), tail);
  // Later bundles write over earlier ones.
  std::vector<uint8_t> over(128, 0);
  over[0] = 1;
  over[1] = 5;
  over[2] = 6;
  EXPECT_EQ(run(command({{{0, 0}, {axis(2, 1, 1)}}, {{4, 1}, {axis(2, 1, 1)}}}), map), over);
  // A unit axis inside takes no loop: the run is the stride of the axis outside it.
  std::vector<uint8_t> runs_of_16(128, 0);
  std::copy_n(ramp(64).begin(), 64, runs_of_16.begin());
  EXPECT_EQ(run(command({{{0, 0}, {axis(4, 16, 16), axis(1, 1, 1)}}}), map), runs_of_16);
  // An empty input copies nothing.
  const TensorLikeMap empty = map_of({bytes({}), TensorLike(dims({4}), K::RawInt8)});
  EXPECT_EQ(run(command({{{0, 0}, {axis(4, 1, 1)}}}), empty), std::vector<uint8_t>(4, 0));
}

TEST(DmaCommand, ASharedInputKeepsItsBytes) {
  const TensorLikeMap map = map_of({bytes(ramp(8)), TensorLike(dims({8}), K::RawInt8), bytes(ramp(8, 101))});
  EXPECT_EQ(run(command({{{0, 4}, {axis(2, 1, 1)}}}, BufferType::Spm, BufferType::Spm, TensorIndex{2}), map),
            (std::vector<uint8_t>{101, 102, 103, 104, 1, 2, 107, 108}));
  EXPECT_EQ(values_of<uint8_t>(map.get(TensorIndex{2}).value()->buffer), ramp(8, 101));
  // Without bundles the output is the shared input's data itself.
  const auto same = calculate_inner(command({}, BufferType::Spm, BufferType::Spm, TensorIndex{2}), map).value();
  EXPECT_EQ(same.as_slice().data(), map.get(TensorIndex{2}).value()->buffer.as_slice().data());
  // A command over the input itself reads the bytes as they were.
  const TensorLikeMap self = map_of({bytes(ramp(8)), TensorLike(dims({8}), K::RawInt8)});
  EXPECT_EQ(run(command({{{0, 2}, {axis(4, 1, 1)}}}, BufferType::Spm, BufferType::Spm, TensorIndex{0}), self),
            (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 7, 8}));
  EXPECT_EQ(values_of<uint8_t>(self.get(TensorIndex{0}).value()->buffer), ramp(8));
}

TEST(DmaCommand, RefusesFaultyCommands) {
  const TensorLikeMap map = map_of({bytes(ramp(16)), TensorLike(dims({16}), K::RawInt8)});
  const struct {
    npu_ir::op::DmaCommand op;
    std::string message;
  } cases[] = {
      {command({{{0, 0}, {axis(2, -4, 4)}}}),
       "the run length -4 of a DMA bundle (its source's innermost stride) is negative"},
      {command({{{0, 12}, {axis(2, 4, 4)}}}), "a DMA run of 4 bytes at 16 leaves the output of 16 bytes"},
      // Nothing left to read, but the destination still lies past the output.
      {command({{{16, 17}, {axis(2, 4, 4)}}}), "a DMA run of 0 bytes at 17 leaves the output of 16 bytes"},
      {command({{{4, 0}, {axis(2, 4, -8)}}}), "generated address(-8) should be positive."},
      {command({{{0, -1}, {axis(1, 4, 4)}}}), "out of range integral type conversion attempted"},
      {command({{{0, 0},
                 {axis(9, 1, 1), axis(2, 1, 1), axis(2, 1, 1), axis(2, 1, 1), axis(2, 1, 1), axis(2, 1, 1),
                  axis(2, 1, 1), axis(2, 1, 1), axis(2, 1, 1)}}}),
       "insufficient sequencer entries: required 9"},
      {npu_ir::op::DmaCommand{TensorIndex{0}, TensorIndex{5}, TensorIndex{1}, {}}, "no tensor exists for 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.op, map), c.message);
  const TensorLikeMap five_bits = map_of({bytes(ramp(4)), TensorLike(dims({4}), K::RawInt5)});
  EXPECT_EQ(outcome(command({}), five_bits), "the output of a DMA command has raw_i5 elements, without a byte size");
}

// The command as its definition reads, position by position: the axes of more than one
// position in row-major order, each source address copying the innermost such axis's source
// stride in bytes (0 without one), cut at the input's end; nullopt when a run leaves the output.
std::optional<std::vector<uint8_t>> walked(const Bundle& bundle, const std::vector<uint8_t>& input,
                                           std::vector<uint8_t> output) {
  std::vector<BundleAxis> loops;
  for (const BundleAxis& a : bundle.axes) {
    if (a.size > 1) loops.push_back(a);
  }
  const int64_t run = loops.empty() ? 0 : loops.back().strides.first;
  std::vector<uint64_t> at(loops.size(), 0);
  for (;;) {
    int64_t source = bundle.bases.first;
    int64_t destination = bundle.bases.second;
    for (std::size_t k = 0; k < loops.size(); ++k) {
      source += static_cast<int64_t>(at[k]) * loops[k].strides.first;
      destination += static_cast<int64_t>(at[k]) * loops[k].strides.second;
    }
    const auto from = static_cast<std::size_t>(source);
    const std::size_t length = from < input.size() ? std::min(input.size() - from, static_cast<std::size_t>(run)) : 0;
    if (static_cast<std::size_t>(destination) + length > output.size()) return std::nullopt;
    std::copy_n(input.begin() + static_cast<int64_t>(std::min(from, input.size())), length,
                output.begin() + destination);
    std::size_t k = loops.size();
    while (k > 0 && ++at[k - 1] == loops[k - 1].size) at[--k] = 0;
    if (k == 0) return output;
  }
}

// Random nests of up to four axes (some of one position or none, some continuing the axis
// inside them) against the plain walk.
TEST(DmaCommand, RandomBundlesMatchAPlainWalk) {
  std::mt19937 random(58);
  const TensorLikeMap map = map_of({bytes(ramp(48)), TensorLike(dims({96}), K::RawInt8)});
  for (int round = 0; round < 300; ++round) {
    Bundle bundle{{static_cast<int64_t>(random() % 40), static_cast<int64_t>(random() % 16)}, {}};
    const std::size_t rank = 1 + random() % 4;
    for (std::size_t k = 0; k < rank; ++k) {
      const uint64_t size = random() % 4;
      if (k > 0 && random() % 3 == 0) {
        // Continues the axis before it (outer of the two): its stride over that axis's size.
        const BundleAxis& outer = bundle.axes.back();
        const auto inner = static_cast<int64_t>(std::max<uint64_t>(size, 1));
        bundle.axes.push_back(axis(size, outer.strides.first / inner, outer.strides.second / inner));
      } else {
        bundle.axes.push_back(axis(size, random() % 9, random() % 9));
      }
    }
    const std::optional<std::vector<uint8_t>> expected = walked(bundle, ramp(48), std::vector<uint8_t>(96, 0));
    const auto result = calculate_inner(command({bundle}), map);
    ASSERT_EQ(result.has_value(), expected.has_value()) << round << (result ? "" : result.error().message());
    if (expected) EXPECT_EQ(values_of<uint8_t>(*result), *expected) << round;
  }
}

// A device of 1 MiB DRAM and `slices` slices of a 4096-byte address space, one PE, cluster and
// chip.
npu_config::Config device(uint32_t slices) {
  npu_config::Config config;
  config.size_dram = 1 << 20;
  config.num_slices = slices;
  config.num_slices_per_pe = slices;
  config.num_pe = 1;
  config.num_data_memory_networks = 1;
  config.size_sram_slice_address_space = 4096;
  return config;
}

TEST(DmaCommand, MapsDramAndSramAddressesIntoTheBuffers) {
  const npu_config::testing::ScopedConfigOverride two_slices(device(2));
  // A 16-byte input per device, two devices' shares in its buffer: one device's DRAM plus 8 is
  // byte 16 + 8.
  const TensorLikeMap dram = map_of({bytes(ramp(32), 16), TensorLike(dims({4}), K::RawInt8)});
  EXPECT_EQ(run(command({{{(1 << 20) + 8, 0}, {axis(4, 1, 1)}}}, BufferType::Dram), dram),
            (std::vector<uint8_t>{25, 26, 27, 28}));
  EXPECT_EQ(outcome(command({{{int64_t{1} << 62, 0}, {axis(4, 1, 1)}}}, BufferType::Dram), dram), "ok");
  const TensorLikeMap huge = map_of({bytes(ramp(32), 1 << 30), TensorLike(dims({4}), K::RawInt8)});
  EXPECT_EQ(outcome(command({{{int64_t{1} << 62, 0}, {axis(4, 1, 1)}}}, BufferType::Dram), huge),
            "the DRAM address 4611686018427387904 lies past the 64-bit range in a tensor of 1073741824 bytes per "
            "device");
  // A DRAM tensor whose bytes pass 64 bits is refused, not mapped with its wrapped size (4
  // bytes per device here, for 2^62 + 1 elements of 4 bytes).
  const TensorLikeMap wrapped =
      map_of({tensor<float>(dims({(uint64_t{1} << 62) + 1}), K::Float32, std::vector<float>(8)),
              TensorLike(dims({4}), K::RawInt8)});
  EXPECT_EQ(outcome(command({{{(1 << 20) + 8, 0}, {axis(4, 1, 1)}}}, BufferType::Dram), wrapped),
            "4611686018427387905 elements of f32 take more bytes than 64 bits count");

  // A 64-byte output over 2 slices has 32 bytes per slice: offsets 0 and 5 of slice 1 are 32 and
  // 37.
  const TensorLikeMap sram = map_of({bytes(ramp(8)), TensorLike(dims({64}), K::RawInt8)});
  std::vector<uint8_t> placed(64, 0);
  placed[32] = 1;
  placed[37] = 2;
  EXPECT_EQ(run(command({{{0, 4096}, {axis(2, 1, 5)}}}, BufferType::Spm, BufferType::Sram), sram), placed);
  // The slices are counted where a bundle's addresses are translated: after both sides are
  // planned, and not at all without bundles.
  const TensorLikeMap odd = map_of({bytes(ramp(8)), TensorLike(dims({63}), K::RawInt8)});
  EXPECT_EQ(outcome(command({{{0, 0}, {axis(2, 1, 1)}}}, BufferType::Spm, BufferType::Sram), odd),
            "the 63 bytes of the DMA output do not divide into 2 slices");
  EXPECT_EQ(run(command({}, BufferType::Spm, BufferType::Sram), odd), std::vector<uint8_t>(63, 0));
  const TensorLikeMap odd_input = map_of({bytes(ramp(7)), TensorLike(dims({8}), K::RawInt8)});
  EXPECT_EQ(run(command({}, BufferType::Sram), odd_input), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(outcome(command({{{0, 0}, {axis(2, 1, 1)}}}, BufferType::Sram), odd_input),
            "the 7 bytes of the DMA input do not divide into 2 slices");
  EXPECT_NE(outcome(command({{{0, 0}, {axis(70000, 1, 1)}}}, BufferType::Spm, BufferType::Sram), odd)
                .find("70000 is too large for Limit"),
            std::string::npos);

  const npu_config::testing::ScopedConfigOverride four_slices(device(4));
  // 1024 bytes on 4 slices: slice 3 starts at byte 768.
  const TensorLikeMap quarter = map_of({bytes(ramp(8)), TensorLike(dims({1024}), K::RawInt8)});
  const std::vector<uint8_t> out =
      run(command({{{0, 3 * 4096 + 1}, {axis(2, 1, 1)}}}, BufferType::Spm, BufferType::Sram), quarter);
  EXPECT_EQ(out[769], 1);
  EXPECT_EQ(out[770], 2);
  EXPECT_EQ(std::accumulate(out.begin(), out.end(), 0), 3);
}

}  // namespace
}  // namespace npu_executor_common
