#include "generator/backend/npu_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/testing/panic_message.h"
#include "hal2/testing/emulated_platform.h"
#include "sprinter/npu/core_table.h"

namespace generator {
namespace {

using base::testing::panic_message;

// One emulated chip for the test process, its first core opened.
class EmulatedCard : public ::testing::Environment {
 public:
  static sprinter::Device core_device() {
    static const sprinter::NpuDevice device{0, 0, 0};
    std::optional<hal2::testing::EmulatedTree>& tree = instance();
    if (!tree) {
      tree.emplace(1);
      ::setenv("VELMORA_DEVICE_ROOT", tree->root().c_str(), 1);
      ::setenv("NPU_ARCH", "morvanth", 1);
      if (!sprinter::core_for_device(device)) throw std::runtime_error("the emulated core does not open");
    }
    return device;
  }
  void TearDown() override { instance().reset(); }

 private:
  static std::optional<hal2::testing::EmulatedTree>& instance() {
    static std::optional<hal2::testing::EmulatedTree> tree;
    return tree;
  }
};

::testing::Environment* const kEmulatedCard = ::testing::AddGlobalTestEnvironment(new EmulatedCard);

TEST(NpuBufferPool, SizesByTheLargestNeedPerDevice) {
  const sprinter::Device card = EmulatedCard::core_device();
  NpuBufferPoolBuilder builder;
  const std::pair<sprinter::Device, std::uint64_t> small[] = {{card, 1000}};
  const std::pair<sprinter::Device, std::uint64_t> large[] = {{card, 4000}};
  builder.add_segment({1, 0, card}, small);
  builder.add_segment({2, 0, card}, large);
  const NpuBufferPool pool = std::move(builder).build(2);
  EXPECT_EQ(pool.temp_dram_usage(), 8192u);

  std::vector<sprinter::Buffer> first = pool.take({1, 0, card});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size_in_bytes(), 4096u);
  EXPECT_TRUE(first[0].device().is_npu());
  const std::vector<sprinter::Buffer> second = pool.take({2, 0, card});
  EXPECT_EQ(panic_message([&] { (void)pool.take({1, 0, card}); }), "NPU DRAM buffer pool exhausted");
  const auto storage = first[0].storage();
  pool.give_back(std::move(first));
  EXPECT_EQ(pool.take({2, 0, card}).at(0).storage(), storage);
  EXPECT_NE(panic_message([&] { (void)pool.take({3, 0, card}); }), "<no panic>");
}

TEST(NpuBufferPool, RoundsToWholeUnitsAndTakesPerNamedDevice) {
  const sprinter::Device card = EmulatedCard::core_device();
  for (const auto& [need, bytes] : {std::pair<std::uint64_t, std::uint64_t>{512, 512}, {513, 768}}) {
    NpuBufferPoolBuilder builder;
    // A segment that names its device twice takes two of its buffers.
    const std::pair<sprinter::Device, std::uint64_t> needs[] = {{card, need}, {card, 1}};
    builder.add_segment({1, 0, card}, needs);
    const NpuBufferPool pool = std::move(builder).build(2);
    const std::vector<sprinter::Buffer> taken = pool.take({1, 0, card});
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].size_in_bytes(), bytes);
    EXPECT_EQ(pool.temp_dram_usage(), 2 * bytes);
  }
}

}  // namespace
}  // namespace generator
