// The fields of `Config` as one table, in declaration order: the order of the written form,
// of the diagnostic rendering and of the reader. (Fifty-three fields are more than the
// reflection macros take, so the record is listed here by hand, once.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "npu-config/config.h"

namespace npu_config {

struct ConfigField {
  std::string_view name;
  std::variant<uint32_t Config::*, uint64_t Config::*, ConfigVersion Config::*> member;
  // A document must give a required key; any other takes the record's default when absent.
  bool required;
};

#define VL_CONFIG_FIELD_(field, required) ConfigField{#field, &Config::field, required}

inline constexpr std::array kConfigFields = {
    VL_CONFIG_FIELD_(num_pe, true),
    VL_CONFIG_FIELD_(num_registers, true),
    VL_CONFIG_FIELD_(size_dram, true),
    VL_CONFIG_FIELD_(size_dram_bulk, true),
    VL_CONFIG_FIELD_(size_actual_sram_slice, true),
    VL_CONFIG_FIELD_(size_sram_slice_address_space, true),
    VL_CONFIG_FIELD_(size_instruction_memory, true),
    VL_CONFIG_FIELD_(num_operands, true),
    VL_CONFIG_FIELD_(scalar_alignment, true),
    VL_CONFIG_FIELD_(io_alignment, true),
    VL_CONFIG_FIELD_(num_tasks, true),
    VL_CONFIG_FIELD_(operand_queue_depth, true),
    VL_CONFIG_FIELD_(hop_cycles, true),
    VL_CONFIG_FIELD_(ctrl_delay, true),
    VL_CONFIG_FIELD_(shift_register_width, true),
    VL_CONFIG_FIELD_(gat_data_width, true),
    VL_CONFIG_FIELD_(gat_hop_cycles, true),
    VL_CONFIG_FIELD_(num_slices, true),
    VL_CONFIG_FIELD_(mac_width, true),
    VL_CONFIG_FIELD_(mac_height, true),
    VL_CONFIG_FIELD_(num_table_ports, true),
    VL_CONFIG_FIELD_(sram_access_width, true),
    VL_CONFIG_FIELD_(register_file_size, true),
    VL_CONFIG_FIELD_(accumulator_size, true),
    VL_CONFIG_FIELD_(ve_register_file_size, true),
    VL_CONFIG_FIELD_(ve_max_access_width, true),
    VL_CONFIG_FIELD_(warmup_base, true),
    VL_CONFIG_FIELD_(fetch_network_width, true),
    VL_CONFIG_FIELD_(sfr_io_width, true),
    VL_CONFIG_FIELD_(te_io_width, true),
    VL_CONFIG_FIELD_(completion_tag_width, true),
    VL_CONFIG_FIELD_(io_queue_depth, true),
    VL_CONFIG_FIELD_(profiling_frequency_in_mhz, true),
    VL_CONFIG_FIELD_(num_control_networks, true),
    VL_CONFIG_FIELD_(num_data_memory_networks, true),
    VL_CONFIG_FIELD_(tu_wait_completion_cycles, true),
    VL_CONFIG_FIELD_(architecture_id, true),
    VL_CONFIG_FIELD_(dram_io_lsu_issue_cycles, true),
    VL_CONFIG_FIELD_(dram_io_wait_state_transition_cycles, true),
    VL_CONFIG_FIELD_(max_dram_bandwidth_per_pe, true),
    VL_CONFIG_FIELD_(version, true),
    VL_CONFIG_FIELD_(valid_length, true),
    VL_CONFIG_FIELD_(int_acc_width, false),
    VL_CONFIG_FIELD_(fp_acc_width, false),
    VL_CONFIG_FIELD_(sub_fetch_network_width, false),
    VL_CONFIG_FIELD_(ve_register_file_cache_size, false),
    VL_CONFIG_FIELD_(physical_pages, false),
    VL_CONFIG_FIELD_(virtual_pages, false),
    VL_CONFIG_FIELD_(max_dram_access_width, false),
    VL_CONFIG_FIELD_(num_slices_per_pe, false),
    VL_CONFIG_FIELD_(num_clusters, false),
    VL_CONFIG_FIELD_(num_chips, false),
    VL_CONFIG_FIELD_(num_atu_entries, false),
};

#undef VL_CONFIG_FIELD_

namespace config_fields_detail {

template <class M>
constexpr std::size_t member_size(M Config::*) {
  return sizeof(M);
}

// Every member listed once, and together they fill the record: nothing is left out.
constexpr bool lists_every_member_once() {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (kConfigFields[i].member == kConfigFields[j].member) return false;
    }
    bytes += std::visit([](auto member) { return member_size(member); }, kConfigFields[i].member);
  }
  return bytes == sizeof(Config);
}

}  // namespace config_fields_detail

static_assert(kConfigFields.size() == 53);
static_assert(config_fields_detail::lists_every_member_once());

}  // namespace npu_config
