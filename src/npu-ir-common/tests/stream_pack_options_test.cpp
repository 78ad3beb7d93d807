// The options of projecting a stream shape onto a ram shape.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/multi/stream_pack_options.h"
#include "npu-ir-common/tests/multi_shape_builders.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;

// Chip [c=2] | Partitioning [p=4] | InSlice [h=3, #t=4, [1+[w=6]+1]=8].
MultiShape ram_shape(CalculationBufferConfig config) {
  MultiShape ram;
  ram.shape.insert_or_assign(AxisClass::Chip, {A("c", 2)});
  ram.shape.insert_or_assign(AxisClass::Partitioning, {A("p", 4)});
  ram.shape.insert_or_assign(AxisClass::InSlice, {A("h", 3), Tile("t", 4), P(1, {A("w", 6)}, 1)});
  ram.calculation_buffer_config = config;
  return ram;
}

TEST(StreamPackOptions, ProjectAxes) {
  MultiShape stream;
  stream.shape.insert_or_assign(AxisClass::InSlice, {A("h", 3)});
  stream.shape.insert_or_assign(AxisClass::Partitioning, {A("p", 4)});

  // Each class steps over the volumes of the classes inside it, padding included.
  const StreamPackOptions plain = ram_shape(CalculationBufferConfig::NoConfig).project_axes(stream, true, 7).value();
  EXPECT_EQ(plain, (StreamPackOptions{
                       .ram_classes = {{AxisClass::Chip, 384}, {AxisClass::Partitioning, 96}, {AxisClass::InSlice, 1}},
                       .stream_classes = {AxisClass::InSlice, AxisClass::Partitioning},
                       .projection_unit = 7,
                       .write_projection = true,
                   }));

  // Tiles as stride 0: the tile leaves the class volume, on the ram's side only.
  stream.calculation_buffer_config = CalculationBufferConfig::TileAsStrideZero;
  const StreamPackOptions tiled =
      ram_shape(CalculationBufferConfig::TileAsStrideZero).project_axes(stream, false, 1, true).value();
  EXPECT_EQ(tiled, (StreamPackOptions{
                       .ram_classes = {{AxisClass::Chip, 96}, {AxisClass::Partitioning, 24}, {AxisClass::InSlice, 1}},
                       .stream_classes = {AxisClass::InSlice, AxisClass::Partitioning},
                       .projection_unit = 1,
                       .stream_tile_as_stride_zero = true,
                       .ram_tile_as_stride_zero = true,
                       .trim_padding = true,
                   }));
  EXPECT_EQ(MultiShape{}.project_axes(MultiShape{}, false, 1).value(), StreamPackOptions{});
}

TEST(StreamPackOptions, ZeroTileVolumeStops) {
  MultiShape ram;
  ram.shape.insert_or_assign(AxisClass::InSlice, {A("h", 3), Tile("t", 0)});
  ram.shape.insert_or_assign(AxisClass::Access, {A("a", 2)});
  ram.calculation_buffer_config = CalculationBufferConfig::TileAsStrideZero;
  EXPECT_EQ(base::testing::panic_message([&] { (void)ram.project_axes(ram, false, 1); }), "attempt to divide by zero");
}

TEST(StreamPackOptions, StepsPast64BitsAreErrors) {
  constexpr uint64_t kHuge = uint64_t{1} << 40;
  MultiShape wide_class;
  wide_class.shape.insert_or_assign(AxisClass::InSlice, {A("h", kHuge), A("w", kHuge)});
  MultiShape wide_step;
  wide_step.shape.insert_or_assign(AxisClass::Chip, {A("c", 2)});
  wide_step.shape.insert_or_assign(AxisClass::Partitioning, {A("p", kHuge)});
  wide_step.shape.insert_or_assign(AxisClass::InSlice, {A("h", kHuge)});
  for (const MultiShape* ram : {&wide_class, &wide_step}) {
    const auto options = ram->project_axes(*ram, false, 1);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().message(),
              fmt::format("the multi-shape {} spans more element positions than 64 bits count", *ram));
  }
}

}  // namespace
}  // namespace npu_ir_common
