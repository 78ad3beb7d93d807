// The alignments derived from the configuration, and the checked 8-bit view of a tensor.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-alu/config_alignments.h"
#include "npu-alu/tensor_i8_view.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_alu {
namespace {

using base::testing::panic_message;
using K = npu_ir_common::ElementKind;

// The first case tells rounding down from rounding up: a width of 100 with an access width of 32
// gives 96, not 128. In both cases the total is 8 times the product of slices, clusters and chips:
// 8 x 64 x 2 x 4 = 4096.
TEST(ConfigAlignments, ReadTheConfiguration) {
  const struct {
    uint32_t sram_access_width, fetch_network_width, slices, clusters, chips;
    uint64_t aligned_size, totals;
  } cases[] = {
      {32, 100, 64, 2, 4, 96, 4096},
      {8, 8, 1, 1, 1, 8, 8},
  };
  for (const auto& c : cases) {
    npu_config::Config config = npu_config::global_config();
    config.sram_access_width = c.sram_access_width;
    config.fetch_network_width = c.fetch_network_width;
    config.num_slices = c.slices;
    config.num_clusters = c.clusters;
    config.num_chips = c.chips;
    // Lives for one iteration, so it ends before the next case copies the global configuration.
    const npu_config::testing::ScopedConfigOverride scoped(config);
    EXPECT_EQ(global_config_alignment(), c.sram_access_width);
    EXPECT_EQ(global_config_aligned_size(), c.aligned_size);
    EXPECT_EQ(global_config_totals(), c.totals);
  }
  npu_config::Config broken = npu_config::global_config();
  broken.sram_access_width = 0;
  // Two of these counts multiplied still fit in 64 bits; the third takes the product past them.
  // The zero width above affects the other function, so one configuration serves both checks.
  broken.num_slices = broken.num_clusters = broken.num_chips = 0xFFFFFFFF;
  const npu_config::testing::ScopedConfigOverride scoped(broken);
  EXPECT_EQ(panic_message([] { (void)global_config_aligned_size(); }), "attempt to divide by zero");
  EXPECT_EQ(panic_message([] { (void)global_config_totals(); }), "attempt to multiply with overflow");
}

TEST(ViewI8Checked, TakesTheEightBitKindsAlone) {
  for (const npu_ir_common::ElementType& type :
       {npu_ir_common::ElementType(K::RawInt8), npu_ir_common::ElementType(K::Int8, {{{-1.0, 1.0}}, {}})}) {
    npu_ir_common::TensorLike tensor(npu_ir_common::UnlabeledShape{{3}}, type);
    // The bytes are reinterpreted, not converted: 0xFF reads as -1 and 0x80 as -128. The Int8
    // type's quantization range leaves the stored values as they are.
    tensor.buffer = npu_ir_common::IrBuffer::from_vec(std::vector<uint8_t>{1, 0xFF, 0x80});
    std::vector<int8_t> values;
    view_i8_checked(tensor).value().for_each([&](int8_t value) { values.push_back(value); });
    EXPECT_EQ(values, (std::vector<int8_t>{1, -1, -128}));
  }
  // This tensor is given no buffer either, so the message also shows that the kind is tested
  // before the view is made.
  const npu_ir_common::TensorLike bytes(npu_ir_common::UnlabeledShape{{3}}, K::RawUint8);
  EXPECT_EQ(panic_message([&] { (void)view_i8_checked(bytes); }),
            "assertion failed: tensor.element_type.is_representable::<i8>()");
  // The view's own check: a buffer shorter than the shape.
  const npu_ir_common::TensorLike empty(npu_ir_common::UnlabeledShape{{3}}, K::RawInt8);
  // Here the kind is accepted, and the failure comes back as an error instead of a stop.
  EXPECT_FALSE(view_i8_checked(empty).has_value());
}

}  // namespace
}  // namespace npu_alu
