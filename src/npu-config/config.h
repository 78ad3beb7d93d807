// The hardware parameter set of one chip variant: memory sizes, data-path widths, unit
// counts, cycle counts, the chip kind and the layout of a fused device. The process works
// with one such record (global_config.h); the quantities derived from the fields are the
// methods below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"

namespace npu_config {

// Format version of a configuration document: major, minor, patch.
using ConfigVersion = std::array<uint32_t, 3>;

// "1.0.3".
std::string version_text(const ConfigVersion& version);

struct Config {
  uint32_t num_pe = 0;
  uint32_t num_registers = 0;
  uint64_t size_dram = 0;
  uint32_t size_dram_bulk = 0;
  uint32_t size_actual_sram_slice = 0;
  uint32_t size_sram_slice_address_space = 0;
  uint32_t size_instruction_memory = 0;
  uint32_t num_operands = 0;
  uint32_t scalar_alignment = 0;
  uint32_t io_alignment = 0;
  uint32_t num_tasks = 0;
  uint32_t operand_queue_depth = 0;
  uint32_t hop_cycles = 0;
  uint32_t ctrl_delay = 0;
  uint32_t shift_register_width = 0;
  uint32_t gat_data_width = 0;
  uint32_t gat_hop_cycles = 0;
  uint32_t num_slices = 0;
  uint32_t mac_width = 0;
  uint32_t mac_height = 0;
  uint32_t num_table_ports = 0;
  uint32_t sram_access_width = 0;
  uint32_t register_file_size = 0;
  uint32_t accumulator_size = 0;
  uint32_t ve_register_file_size = 0;
  uint32_t ve_max_access_width = 0;
  uint32_t warmup_base = 0;
  uint32_t fetch_network_width = 0;
  uint32_t sfr_io_width = 0;
  uint32_t te_io_width = 0;
  uint32_t completion_tag_width = 0;
  uint32_t io_queue_depth = 0;
  uint32_t profiling_frequency_in_mhz = 0;
  uint32_t num_control_networks = 0;
  uint32_t num_data_memory_networks = 0;
  uint32_t tu_wait_completion_cycles = 0;
  // 1 = morvanth, 3 = morvanth-s; 0, 2 and 1000 = tolvek (no longer supported).
  uint32_t architecture_id = 0;
  uint32_t dram_io_lsu_issue_cycles = 0;
  uint32_t dram_io_wait_state_transition_cycles = 0;
  uint32_t max_dram_bandwidth_per_pe = 0;
  ConfigVersion version{};
  uint32_t valid_length = 0;
  // From here on a document may leave a key out; these initializers are its defaults.
  uint32_t int_acc_width = 0;
  uint32_t fp_acc_width = 0;
  uint32_t sub_fetch_network_width = 0;
  uint32_t ve_register_file_cache_size = 0;
  uint32_t physical_pages = 0;
  uint32_t virtual_pages = 0;
  uint32_t max_dram_access_width = 32;
  uint32_t num_slices_per_pe = 64;
  uint32_t num_clusters = 1;
  uint32_t num_chips = 1;
  uint32_t num_atu_entries = 16;

  friend bool operator==(const Config&, const Config&) = default;

  // --- Loading (config_load.cpp) ---

  // The configuration file at `text` laid over the default document; failing that, the
  // built-in record whose lookup name is `text`. A file whose version is not accepted stops.
  static base::Result<Config, base::Report> load(std::string_view text);
  // The built-in record whose lookup name ("morvanth-s", ...) equals `npu_id` lower-cased,
  // read on first request and kept for the life of the process; null when none matches.
  static const Config* from_npu_id(std::string_view npu_id);

  // Stops at the first check this record fails (config_check.cpp).
  void validate() const;

  // --- Layout of a device (config_derived.cpp) ---

  uint32_t num_fused_pe() const;
  uint64_t num_clusters_per_execution() const;
  uint64_t num_slices_per_execution() const;
  uint32_t num_pe_per_cluster() const;
  uint64_t num_slices_per_data_memory_network() const;
  uint32_t num_data_memory_networks_per_pe() const;
  uint64_t total_dram_size() const;
  // An address of the whole device's DRAM taken apart by total_dram_size(): the quotient and
  // the remainder, truncating toward zero (the remainder has the address's sign). A total of 0
  // stops with the division message.
  struct DramSplit {
    int64_t quotient = 0;
    int64_t remainder = 0;
  };
  DramSplit split_dram_address(int64_t address) const;

  // --- Widths and sizes of the tensor unit ---

  // The fetch network width rounded down to whole SRAM accesses.
  uint64_t fetch_width_in_sram_units() const;
  static uint64_t acc_max_size(uint64_t width);
  static std::span<const uint64_t> commit_sizes(uint32_t num_channels);
  std::span<const uint64_t> feasible_commit_sizes(uint32_t num_channels) const;
  static std::span<const uint64_t> sub_fetch_sizes(bool any_size, std::optional<bool> is_i4_to_i32_conversion);

  // --- Chip kind ---

  // "not implemented: tolvek is deprecated" for the tolvek ids, "invalid architecture id: {}"
  // for unknown ones: errors, since the kind decides what a model's commands do.
  base::Result<bool, base::Report> is_morvanth_s() const;
};

// Rendered "Config { num_pe: 8, ... }", every field in declaration order; the written form
// (config_yaml.h) has the same order.
VL_RECORD(Config, "Config", num_pe, num_registers, size_dram, size_dram_bulk, size_actual_sram_slice,
          size_sram_slice_address_space, size_instruction_memory, num_operands, scalar_alignment, io_alignment,
          num_tasks, operand_queue_depth, hop_cycles, ctrl_delay, shift_register_width, gat_data_width, gat_hop_cycles,
          num_slices, mac_width, mac_height, num_table_ports, sram_access_width, register_file_size, accumulator_size,
          ve_register_file_size, ve_max_access_width, warmup_base, fetch_network_width, sfr_io_width, te_io_width,
          completion_tag_width, io_queue_depth, profiling_frequency_in_mhz, num_control_networks,
          num_data_memory_networks, tu_wait_completion_cycles, architecture_id, dram_io_lsu_issue_cycles,
          dram_io_wait_state_transition_cycles, max_dram_bandwidth_per_pe, version, valid_length, int_acc_width,
          fp_acc_width, sub_fetch_network_width, ve_register_file_cache_size, physical_pages, virtual_pages,
          max_dram_access_width, num_slices_per_pe, num_clusters, num_chips, num_atu_entries)
// The keys a document may leave out.
VL_JSON_FIELD_RULES(Config, base::json::defaulted("int_acc_width"), base::json::defaulted("fp_acc_width"),
                    base::json::defaulted("sub_fetch_network_width"),
                    base::json::defaulted("ve_register_file_cache_size"), base::json::defaulted("physical_pages"),
                    base::json::defaulted("virtual_pages"), base::json::defaulted("max_dram_access_width"),
                    base::json::defaulted("num_slices_per_pe"), base::json::defaulted("num_clusters"),
                    base::json::defaulted("num_chips"), base::json::defaulted("num_atu_entries"))

}  // namespace npu_config
