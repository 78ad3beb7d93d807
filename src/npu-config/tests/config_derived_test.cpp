#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "config_test_support.h"
#include "npu-config/config.h"

namespace npu_config {
namespace {

using test::builtin;
using test::panic_message;

std::vector<uint64_t> list(std::span<const uint64_t> values) { return {values.begin(), values.end()}; }

TEST(DerivedQuantities, SecondGenerationDocuments) {
  constexpr uint64_t kMorvanthDram = 6375342080;
  constexpr uint64_t kMorvanthSDram = 17112760320;
  const struct {
    const char* npu_id;
    uint32_t fused_pe;
    uint64_t slices_per_network;
    uint32_t networks_per_pe;
    uint32_t pe_per_cluster;
    uint64_t total_dram;
    uint64_t clusters_per_execution;
    uint64_t slices_per_execution;
  } cases[] = {
      {"morvanth", 1, 32, 2, 8, kMorvanthDram, 1, 64},
      {"morvanth-2pe", 2, 32, 2, 8, 2 * kMorvanthDram, 1, 128},
      {"morvanth-4pe", 4, 32, 2, 8, 4 * kMorvanthDram, 1, 256},
      {"morvanth-8pe", 4, 32, 2, 4, 8 * kMorvanthDram, 2, 512},
      {"morvanth-s", 1, 32, 2, 8, kMorvanthSDram, 1, 64},
      {"morvanth-s-2pe", 2, 32, 2, 8, 2 * kMorvanthSDram, 1, 128},
      {"morvanth-s-4pe", 4, 32, 2, 8, 4 * kMorvanthSDram, 1, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.npu_id);
    const Config& config = builtin(c.npu_id);
    EXPECT_EQ(config.num_fused_pe(), c.fused_pe);
    EXPECT_EQ(config.num_slices_per_data_memory_network(), c.slices_per_network);
    EXPECT_EQ(config.num_data_memory_networks_per_pe(), c.networks_per_pe);
    EXPECT_EQ(config.num_pe_per_cluster(), c.pe_per_cluster);
    EXPECT_EQ(config.total_dram_size(), c.total_dram);
    EXPECT_EQ(config.fetch_width_in_sram_units(), 32u);
    EXPECT_EQ(config.num_clusters_per_execution(), c.clusters_per_execution);
    EXPECT_EQ(config.num_slices_per_execution(), c.slices_per_execution);
  }
}

TEST(DerivedQuantities, NetworksPerPe) {
  Config config = builtin("morvanth");  // 64 slices, 1 cluster, 2 networks, 64 slices per PE
  EXPECT_EQ(config.num_data_memory_networks_per_pe(), 2u);
  config.num_slices_per_pe = 16;  // 32 slices per network exceed 16
  EXPECT_EQ(config.num_data_memory_networks_per_pe(), 0u);
  config.num_slices = 1;  // fewer slices than networks
  EXPECT_EQ(panic_message([&] { config.num_data_memory_networks_per_pe(); }), "attempt to divide by zero");
  config.num_data_memory_networks = 0;
  EXPECT_EQ(panic_message([&] { config.num_data_memory_networks_per_pe(); }), "attempt to divide by zero");
}

TEST(DerivedQuantities, ZeroDivisorsStop) {
  const Config& morvanth = builtin("morvanth");
  const struct {
    const char* name;
    std::function<void(Config&)> edit;
    std::function<void(const Config&)> use;
  } cases[] = {
      {"fused PEs", [](Config& c) { c.num_slices_per_pe = 0; }, [](const Config& c) { c.num_fused_pe(); }},
      {"DRAM total", [](Config& c) { c.num_slices_per_pe = 0; }, [](const Config& c) { c.total_dram_size(); }},
      {"PEs per cluster", [](Config& c) { c.num_clusters = 0; }, [](const Config& c) { c.num_pe_per_cluster(); }},
      {"slices per network", [](Config& c) { c.num_data_memory_networks = 0; },
       [](const Config& c) { c.num_slices_per_data_memory_network(); }},
      {"fetch width", [](Config& c) { c.sram_access_width = 0; },
       [](const Config& c) { c.fetch_width_in_sram_units(); }},
  };
  for (const auto& c : cases) {
    Config config = morvanth;
    c.edit(config);
    EXPECT_EQ(panic_message([&] { c.use(config); }), "attempt to divide by zero") << c.name;
  }
  Config no_clusters = morvanth;
  no_clusters.num_clusters = 0;
  EXPECT_EQ(no_clusters.total_dram_size(), 0u);
}

TEST(DerivedQuantities, SplitDramAddressTruncatesByTheDevicesDram) {
  Config config = builtin("morvanth-2pe");
  const auto total = static_cast<int64_t>(config.total_dram_size());
  const struct {
    int64_t address;
    int64_t quotient;
    int64_t remainder;
  } cases[] = {{0, 0, 0}, {total + 8, 1, 8}, {2 * total, 2, 0}, {-8, 0, -8}, {-total - 8, -1, -8}};
  for (const auto& c : cases) {
    const Config::DramSplit split = config.split_dram_address(c.address);
    EXPECT_EQ(split.quotient, c.quotient) << c.address;
    EXPECT_EQ(split.remainder, c.remainder) << c.address;
  }
  config.num_clusters = 0;
  EXPECT_EQ(panic_message([&] { config.split_dram_address(1); }), "attempt to divide by zero");
}

TEST(DerivedQuantities, FetchWidthRoundsDownToSramAccesses) {
  Config config = builtin("morvanth");
  config.fetch_network_width = 36;
  EXPECT_EQ(config.fetch_width_in_sram_units(), 32u);
}

TEST(DerivedQuantities, AccumulatorSize) {
  const std::pair<uint64_t, uint64_t> cases[] = {{1, 8}, {2, 4}, {3, 2}, {4, 2}, {5, 1}, {8, 1}, {9, 0}};
  for (const auto& [width, size] : cases) EXPECT_EQ(Config::acc_max_size(width), size) << width;
  EXPECT_EQ(panic_message([] { Config::acc_max_size(0); }), "attempt to divide by zero");
}

TEST(DerivedQuantities, CommitSizes) {
  const Config& morvanth = builtin("morvanth");
  const Config& morvanth_s = builtin("morvanth-s");
  EXPECT_EQ(list(Config::commit_sizes(1)), (std::vector<uint64_t>{8, 16, 24, 32}));
  EXPECT_EQ(list(Config::commit_sizes(2)), (std::vector<uint64_t>{40, 48, 56, 64}));
  EXPECT_EQ(panic_message([] { Config::commit_sizes(3); }), "invalid num_channels");

  EXPECT_EQ(list(morvanth.feasible_commit_sizes(1)), (std::vector<uint64_t>{8, 16, 24, 32}));
  EXPECT_EQ(list(morvanth.feasible_commit_sizes(2)), (std::vector<uint64_t>{8, 16, 24, 32, 40, 48, 56}));
  EXPECT_EQ(list(morvanth_s.feasible_commit_sizes(2)), (std::vector<uint64_t>{8, 16, 24, 32, 40, 48, 56, 64}));
  EXPECT_EQ(panic_message([&] { morvanth_s.feasible_commit_sizes(3); }), "invalid architecture kind and num_channels");
  Config tolvek = morvanth;
  tolvek.architecture_id = 1000;
  for (const uint32_t channels : {1u, 2u, 3u}) {
    EXPECT_EQ(panic_message([&] { tolvek.feasible_commit_sizes(channels); }), "not implemented: tolvek is deprecated");
  }
}

TEST(DerivedQuantities, SubFetchSizes) {
  EXPECT_EQ(list(Config::sub_fetch_sizes(true, std::nullopt)), (std::vector<uint64_t>{1, 2, 4, 8, 16, 32}));
  EXPECT_EQ(list(Config::sub_fetch_sizes(true, false)), (std::vector<uint64_t>{1, 2, 4, 8, 16, 32}));
  EXPECT_EQ(list(Config::sub_fetch_sizes(false, true)), (std::vector<uint64_t>{4}));
  EXPECT_EQ(list(Config::sub_fetch_sizes(false, false)), (std::vector<uint64_t>{8}));
  EXPECT_EQ(panic_message([] { Config::sub_fetch_sizes(false, std::nullopt); }),
            "sub_fetch_unit fetch_size can be computed accurately\n"
            "                only when is_i4_to_i32_conversion info is given");
}

TEST(DerivedQuantities, ChipKind) {
  Config config = builtin("morvanth");
  const struct {
    uint32_t id;
    const char* outcome;
  } cases[] = {
      {1, "false"},
      {3, "true"},
      {0, "not implemented: tolvek is deprecated"},
      {2, "not implemented: tolvek is deprecated"},
      {1000, "not implemented: tolvek is deprecated"},
      {4, "invalid architecture id: 4"},
  };
  for (const auto& c : cases) {
    config.architecture_id = c.id;
    const base::Result<bool, base::Report> kind = config.is_morvanth_s();
    EXPECT_EQ(kind ? (*kind ? "true" : "false") : kind.error().message(), c.outcome) << c.id;
  }
}

}  // namespace
}  // namespace npu_config
