#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "config_test_support.h"
#include "npu-config/builtin_documents.h"
#include "npu-config/config_yaml.h"

namespace npu_config {
namespace {

using test::builtin;

constexpr std::array<std::string_view, 9> kNpuIds = {"tolvek",       "tolvek-2pe",     "morvanth",
                                                     "morvanth-2pe", "morvanth-4pe",   "morvanth-8pe",
                                                     "morvanth-s",   "morvanth-s-2pe", "morvanth-s-4pe"};

constexpr std::optional<uint64_t> kAbsent = std::nullopt;

struct ValueRow {
  std::string_view key;
  std::array<std::optional<uint64_t>, 9> values;  // per document of kNpuIds; absent: the default
};

// The values of the nine documents, column by column as in kNpuIds.
// clang-format off
const ValueRow kValues[] = {
    {"num_pe", {2u, 1u, 8u, 8u, 8u, 8u, 8u, 8u, 8u}},
    {"num_registers", {32u, 32u, 64u, 64u, 64u, 64u, 64u, 64u, 64u}},
    {"size_dram", {17179869184u, 17179869184u, 6375342080u, 6375342080u, 6375342080u, 6375342080u, 17112760320u, 17112760320u, 17112760320u}},
    {"size_dram_bulk", {32u, 32u, 8u, 8u, 8u, 8u, 8u, 8u, 8u}},
    {"size_actual_sram_slice", {262144u, 262144u, 524288u, 524288u, 524288u, 524288u, 524288u, 524288u, 524288u}},
    {"size_sram_slice_address_space", {1048576u, 1048576u, 4194304u, 4194304u, 4194304u, 4194304u, 4194304u, 4194304u, 4194304u}},
    {"size_instruction_memory", {262144u, 262144u, 1073741824u, 1073741824u, 1073741824u, 1073741824u, 1073741824u, 1073741824u, 1073741824u}},
    {"num_operands", {8u, 8u, 8u, 8u, 8u, 8u, 8u, 8u, 8u}},
    {"scalar_alignment", {4u, 4u, 4u, 4u, 4u, 4u, 4u, 4u, 4u}},
    {"io_alignment", {64u, 64u, 64u, 64u, 64u, 64u, 64u, 64u, 64u}},
    {"num_tasks", {1u, 1u, 64u, 64u, 64u, 64u, 64u, 64u, 64u}},
    {"operand_queue_depth", {32u, 32u, 12u, 12u, 12u, 12u, 12u, 12u, 12u}},
    {"hop_cycles", {2u, 2u, 2u, 2u, 2u, 2u, 2u, 2u, 2u}},
    {"ctrl_delay", {2u, 2u, 2u, 2u, 2u, 2u, 2u, 2u, 2u}},
    {"shift_register_width", {48u, 48u, 96u, 96u, 96u, 96u, 96u, 96u, 96u}},
    {"gat_data_width", {2u, 2u, 8u, 8u, 8u, 8u, 8u, 8u, 8u}},
    {"gat_hop_cycles", {3u, 3u, 3u, 3u, 3u, 3u, 3u, 3u, 3u}},
    {"num_slices", {64u, 128u, 64u, 128u, 256u, 256u, 64u, 128u, 256u}},
    {"mac_width", {32u, 32u, 64u, 64u, 64u, 64u, 64u, 64u, 64u}},
    {"mac_height", {4u, 4u, 8u, 8u, 8u, 8u, 8u, 8u, 8u}},
    {"num_table_ports", {2u, 2u, 16u, 16u, 16u, 16u, 16u, 16u, 16u}},
    {"sram_access_width", {8u, 8u, 8u, 8u, 8u, 8u, 8u, 8u, 8u}},
    {"register_file_size", {8192u, 8192u, 65536u, 65536u, 65536u, 65536u, 65536u, 65536u, 65536u}},
    {"accumulator_size", {4u, 4u, 4u, 4u, 4u, 4u, 4u, 4u, 4u}},
    {"ve_register_file_size", {128u, 128u, 2048u, 2048u, 2048u, 2048u, 2048u, 2048u, 2048u}},
    {"ve_max_access_width", {2u, 2u, 8u, 8u, 8u, 8u, 8u, 8u, 8u}},
    {"warmup_base", {20u, 20u, 20u, 20u, 20u, 20u, 20u, 20u, 20u}},
    {"fetch_network_width", {16u, 16u, 32u, 32u, 32u, 32u, 32u, 32u, 32u}},
    {"sfr_io_width", {4u, 4u, 8u, 8u, 8u, 8u, 8u, 8u, 8u}},
    {"te_io_width", {8u, 8u, 8u, 8u, 8u, 8u, 8u, 8u, 8u}},
    {"completion_tag_width", {5u, 5u, 5u, 5u, 5u, 5u, 5u, 5u, 5u}},
    {"io_queue_depth", {7u, 7u, 32u, 32u, 32u, 32u, 32u, 32u, 32u}},
    {"profiling_frequency_in_mhz", {1000u, 1000u, 1000u, 1000u, 1000u, 1000u, 1000u, 1000u, 1000u}},
    {"num_control_networks", {4u, 8u, 2u, 4u, 8u, 16u, 2u, 4u, 8u}},
    {"num_data_memory_networks", {4u, 8u, 2u, 4u, 8u, 16u, 2u, 4u, 8u}},
    {"tu_wait_completion_cycles", {0u, 300u, 0u, 0u, 0u, 0u, 0u, 0u, 0u}},
    {"architecture_id", {2u, 2u, 1u, 1u, 1u, 1u, 3u, 3u, 3u}},
    {"dram_io_lsu_issue_cycles", {22u, 22u, 22u, 22u, 22u, 22u, 22u, 22u, 22u}},
    {"dram_io_wait_state_transition_cycles", {3u, 3u, 3u, 3u, 3u, 3u, 3u, 3u, 3u}},
    {"max_dram_bandwidth_per_pe", {32u, 32u, 256u, 512u, 1024u, 1024u, 256u, 512u, 1024u}},
    {"valid_length", {184u, 184u, 216u, 216u, 216u, 220u, 216u, 216u, 216u}},
    {"int_acc_width", {kAbsent, kAbsent, 32u, 32u, 32u, 32u, 32u, 32u, 32u}},
    {"fp_acc_width", {kAbsent, kAbsent, 32u, 32u, 32u, 32u, 32u, 32u, 32u}},
    {"sub_fetch_network_width", {kAbsent, kAbsent, 32u, 32u, 32u, 32u, 32u, 32u, 32u}},
    {"ve_register_file_cache_size", {kAbsent, kAbsent, 1024u, 1024u, 1024u, 1024u, 1024u, 1024u, 1024u}},
    {"physical_pages", {kAbsent, kAbsent, 16u, 16u, 16u, 16u, 16u, 16u, 16u}},
    {"virtual_pages", {kAbsent, kAbsent, 128u, 128u, 128u, 128u, 128u, 128u, 128u}},
    {"max_dram_access_width", {kAbsent, kAbsent, 256u, 256u, 256u, 256u, 256u, 256u, 256u}},
    {"num_slices_per_pe", {kAbsent, kAbsent, 64u, 64u, 64u, 64u, 64u, 64u, 64u}},
    {"num_clusters", {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, 2u, kAbsent, kAbsent, kAbsent}},
    {"num_chips", {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent}},
    {"num_atu_entries", {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent}},
};
// clang-format on

const std::array<ConfigVersion, 9> kVersions = {
    {{1, 0, 0}, {1, 0, 0}, {1, 0, 3}, {1, 0, 3}, {1, 0, 3}, {1, 0, 4}, {1, 0, 3}, {1, 0, 3}, {1, 0, 3}}};

uint64_t field_value(const Config& config, std::string_view key) {
  std::optional<uint64_t> found;
  base::reflect::for_each_field(config, [&](std::string_view name, const auto& value) {
    if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(value)>, ConfigVersion>) {
      if (name == key) found = value;
    }
  });
  if (!found) throw std::runtime_error("no number field " + std::string(key));
  return *found;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string key_of(const std::string& line) { return line.substr(0, line.find(':')); }

TEST(BuiltinDocuments, NamesAndOrder) {
  const auto documents = builtin_documents();
  ASSERT_EQ(documents.size(), kNpuIds.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    EXPECT_EQ(documents[i].npu_id, kNpuIds[i]);
    EXPECT_EQ(documents[i].document_name, std::string(kNpuIds[i]) + ".yaml");
  }
  EXPECT_EQ(kDefaultNpuId, "morvanth-s");
}

// Version lines first, then one "key: value" line per key in the documents' own order; only
// the keys a document gives; every line ends with a newline.
TEST(BuiltinDocuments, TextLayout) {
  const std::vector<std::string> first_generation_keys = {"valid_length",
                                                          "num_pe",
                                                          "num_registers",
                                                          "size_dram",
                                                          "size_dram_bulk",
                                                          "size_actual_sram_slice",
                                                          "size_sram_slice_address_space",
                                                          "size_instruction_memory",
                                                          "num_operands",
                                                          "operand_queue_depth",
                                                          "num_tasks",
                                                          "scalar_alignment",
                                                          "io_alignment",
                                                          "hop_cycles",
                                                          "ctrl_delay",
                                                          "shift_register_width",
                                                          "gat_data_width",
                                                          "gat_hop_cycles",
                                                          "num_slices",
                                                          "mac_width",
                                                          "mac_height",
                                                          "num_table_ports",
                                                          "sram_access_width",
                                                          "register_file_size",
                                                          "accumulator_size",
                                                          "ve_register_file_size",
                                                          "ve_max_access_width",
                                                          "warmup_base",
                                                          "fetch_network_width",
                                                          "sfr_io_width",
                                                          "te_io_width",
                                                          "completion_tag_width",
                                                          "io_queue_depth",
                                                          "profiling_frequency_in_mhz",
                                                          "num_control_networks",
                                                          "num_data_memory_networks",
                                                          "tu_wait_completion_cycles",
                                                          "architecture_id",
                                                          "dram_io_lsu_issue_cycles",
                                                          "dram_io_wait_state_transition_cycles",
                                                          "max_dram_bandwidth_per_pe"};
  std::vector<std::string> second_generation_keys = first_generation_keys;
  for (const char* key : {"int_acc_width", "fp_acc_width", "sub_fetch_network_width", "ve_register_file_cache_size",
                          "physical_pages", "virtual_pages", "max_dram_access_width", "num_slices_per_pe"}) {
    second_generation_keys.push_back(key);
  }
  std::vector<std::string> eight_pe_keys = second_generation_keys;
  eight_pe_keys.push_back("num_clusters");

  for (size_t i = 0; i < kNpuIds.size(); ++i) {
    SCOPED_TRACE(kNpuIds[i]);
    const std::string_view text = builtin_documents()[i].text;
    ASSERT_TRUE(text.ends_with('\n'));
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "version:");
    EXPECT_EQ(lines[1], "- 1");
    EXPECT_EQ(lines[2], "- 0");
    EXPECT_EQ(lines[3], fmt::format("- {}", kVersions[i][2]));
    std::vector<std::string> keys;
    for (size_t k = 4; k < lines.size(); ++k) {
      const std::string key = key_of(lines[k]);
      EXPECT_EQ(lines[k], fmt::format("{}: {}", key, field_value(builtin(kNpuIds[i]), key)));
      keys.push_back(key);
    }
    const auto& expected = i < 2                          ? first_generation_keys
                           : kNpuIds[i] == "morvanth-8pe" ? eight_pe_keys
                                                          : second_generation_keys;
    EXPECT_EQ(keys, expected);
  }
}

TEST(BuiltinDocuments, EveryValue) {
  const Config defaults;
  ASSERT_EQ(std::size(kValues) + 1, base::reflect::field_count<Config>());
  for (size_t i = 0; i < kNpuIds.size(); ++i) {
    SCOPED_TRACE(kNpuIds[i]);
    const Config& config = builtin(kNpuIds[i]);
    EXPECT_EQ(config.version, kVersions[i]);
    for (const ValueRow& row : kValues) {
      const uint64_t expected = row.values[i].value_or(field_value(defaults, row.key));
      EXPECT_EQ(field_value(config, row.key), expected) << row.key;
    }
  }
}

TEST(BuiltinDocuments, DefaultsOfLeftOutKeys) {
  const Config& tolvek = builtin("tolvek");
  for (const uint32_t value : {tolvek.int_acc_width, tolvek.fp_acc_width, tolvek.sub_fetch_network_width,
                               tolvek.ve_register_file_cache_size, tolvek.physical_pages, tolvek.virtual_pages}) {
    EXPECT_EQ(value, 0u);
  }
  EXPECT_EQ(tolvek.max_dram_access_width, 32u);
  EXPECT_EQ(tolvek.num_slices_per_pe, 64u);
  for (const std::string_view id : kNpuIds) {
    SCOPED_TRACE(id);
    EXPECT_EQ(builtin(id).num_clusters, id == "morvanth-8pe" ? 2u : 1u);
    EXPECT_EQ(builtin(id).num_chips, 1u);
    EXPECT_EQ(builtin(id).num_atu_entries, 16u);
  }
}

TEST(BuiltinDocuments, RecordsAreReadOnceAndShared) {
  EXPECT_EQ(Config::from_npu_id("morvanth"), Config::from_npu_id("MORVANTH"));
}

TEST(BuiltinDocuments, RoundTripThroughWrittenForm) {
  for (const std::string_view id : kNpuIds) {
    SCOPED_TRACE(id);
    const std::string written = write_config_yaml(builtin(id));
    std::vector<std::string> keys;
    for (const std::string& line : lines_of(written)) {
      if (!line.starts_with("- ")) keys.push_back(key_of(line));
    }
    const auto names = base::reflect::field_names<Config>();
    const std::vector<std::string> declared(names.begin(), names.end());
    EXPECT_EQ(keys, declared);
    const auto read = read_config_yaml(written);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, builtin(id));
  }
}

TEST(BuiltinDocuments, Renderings) {
  const Config& config = builtin("morvanth-s");
  const std::string plain = fmt::format("{:?}", config);
  EXPECT_TRUE(plain.starts_with("Config { num_pe: 8, num_registers: 64, size_dram: 17112760320, size_dram_bulk: 8,"))
      << plain;
  EXPECT_NE(plain.find(", max_dram_bandwidth_per_pe: 256, version: [1, 0, 3], valid_length: 216, "), std::string::npos);
  EXPECT_TRUE(plain.ends_with(", num_clusters: 1, num_chips: 1, num_atu_entries: 16 }")) << plain;

  const std::vector<std::string> pretty = lines_of(fmt::format("{:#?}", config));
  ASSERT_EQ(pretty.size(), 1 + 52 + 5 + 1);
  EXPECT_EQ(pretty.front(), "Config {");
  EXPECT_EQ(pretty[1], "    num_pe: 8,");
  const auto version = std::ranges::find(pretty, "    version: [");
  ASSERT_NE(version, pretty.end());
  EXPECT_EQ(std::vector<std::string>(version, version + 6),
            (std::vector<std::string>{"    version: [", "        1,", "        0,", "        3,", "    ],",
                                      "    valid_length: 216,"}));
  EXPECT_EQ(pretty[pretty.size() - 2], "    num_atu_entries: 16,");
  EXPECT_EQ(pretty.back(), "}");
}

}  // namespace
}  // namespace npu_config
