#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config_test_support.h"
#include "npu-config/config.h"

namespace npu_config {
namespace {

using test::builtin;
using test::panic_message;

std::string eq_failed(const std::string& left, const std::string& right) {
  return "assertion `left == right` failed\n  left: " + left + "\n right: " + right;
}

TEST(ConfigChecks, BuiltinDocuments) {
  for (const char* id :
       {"morvanth", "morvanth-2pe", "morvanth-4pe", "morvanth-8pe", "morvanth-s", "morvanth-s-2pe", "morvanth-s-4pe"}) {
    EXPECT_EQ(panic_message([&] { builtin(id).validate(); }), "<no panic>") << id;
  }
  for (const char* id : {"tolvek", "tolvek-2pe"}) {
    EXPECT_EQ(panic_message([&] { builtin(id).validate(); }), "not implemented: tolvek is deprecated") << id;
  }
}

// Each row breaks one check of a record that passes all of them; the rows follow the order
// of the checks, and the first failing check is the one reported.
TEST(ConfigChecks, FirstFailingCheckStops) {
  const char* const kRemainderByZero = "attempt to calculate the remainder with a divisor of zero";
  const struct {
    const char* name;
    std::function<void(Config&)> edit;
    std::string message;
  } cases[] = {
      {"no PE", [](Config& c) { c.num_pe = 0; }, "assertion failed: self.num_pe >= 1"},
      {"slices 96", [](Config& c) { c.num_slices = 96; }, "assertion failed: self.num_slices.is_power_of_two()"},
      {"slices 0", [](Config& c) { c.num_slices = 0; }, "assertion failed: self.num_slices.is_power_of_two()"},
      {"operands 6", [](Config& c) { c.num_operands = 6; }, "assertion failed: self.num_operands.is_power_of_two()"},
      {"MAC width 66", [](Config& c) { c.mac_width = 66; }, eq_failed("2", "0")},
      {"MAC width 0", [](Config& c) { c.mac_width = 0; },
       "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width"},
      {"MAC width above the shift register", [](Config& c) { c.mac_width = 128; },
       "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width"},
      {"SRAM access 0", [](Config& c) { c.sram_access_width = 0; },
       "assertion failed: self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width"},
      {"SRAM access 24", [](Config& c) { c.sram_access_width = 24; }, eq_failed("16", "0")},
      {"MAC height 6", [](Config& c) { c.mac_height = 6; }, "assertion failed: self.mac_height.is_power_of_two()"},
      {"fetch width 36", [](Config& c) { c.fetch_network_width = 36; }, eq_failed("4", "0")},
      {"fetch width 24", [](Config& c) { c.fetch_network_width = 24; }, eq_failed("2", "0")},
      {"fetch width 0", [](Config& c) { c.fetch_network_width = 0; }, kRemainderByZero},
      {"no networks", [](Config& c) { c.num_data_memory_networks = 0; }, kRemainderByZero},
      {"more networks than slices", [](Config& c) { c.num_data_memory_networks = 128; }, eq_failed("64", "0")},
      {"tolvek", [](Config& c) { c.architecture_id = 2; }, "not implemented: tolvek is deprecated"},
      {"unknown chip", [](Config& c) { c.architecture_id = 7; }, "invalid architecture id: 7"},
      {"32 physical pages", [](Config& c) { c.physical_pages = 32; }, eq_failed("4194304", "2097152")},
      {"no physical pages", [](Config& c) { c.physical_pages = 0; }, "attempt to divide by zero"},
      {"no slices per PE", [](Config& c) { c.num_slices_per_pe = 0; }, kRemainderByZero},
      {"128 slices per PE", [](Config& c) { c.num_slices_per_pe = 128; }, eq_failed("64", "0")},
      {"DRAM bulk above access width", [](Config& c) { c.size_dram_bulk = 512; },
       "assertion failed: self.size_dram_bulk() <= self.max_dram_access_width()"},
      {"two clusters of two PEs",
       [](Config& c) {
         c.num_slices = 128;
         c.num_clusters = 2;
       },
       "assertion failed: self.num_fused_pe() % 4 == 0"},
      {"no cluster", [](Config& c) { c.num_clusters = 0; }, "assertion failed: self.num_clusters >= 1"},
      {"no chip", [](Config& c) { c.num_chips = 0; }, "assertion failed: self.num_chips >= 1"},
      {"vector engine access 1", [](Config& c) { c.ve_max_access_width = 1; },
       "assertion failed: self.ve_max_access_width >= 2"},
      {"no adder tree data width", [](Config& c) { c.gat_data_width = 0; },
       "assertion failed: self.gat_data_width >= 1"},
      {"no transpose engine width", [](Config& c) { c.te_io_width = 0; }, "assertion failed: self.te_io_width >= 1"},
  };
  for (const auto& c : cases) {
    Config config = builtin("morvanth-s");
    c.edit(config);
    EXPECT_EQ(panic_message([&] { config.validate(); }), c.message) << c.name;
  }
}

}  // namespace
}  // namespace npu_config
