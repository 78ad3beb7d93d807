// The checks the process-wide configuration must pass, in order; the first that fails stops.
#include <bit>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-config/config.h"

namespace npu_config {

namespace {

void check(bool holds, std::string_view text) {
  if (!holds) base::panic_assertion_failed(text);
}

template <class T>
void check_eq(T left, T right) {
  if (left != right) base::panic_assert_eq_failed(base::debug_string(left), base::debug_string(right));
}

}  // namespace

void Config::validate() const {
  check(num_pe >= 1, "self.num_pe >= 1");
  check(std::has_single_bit(num_slices), "self.num_slices.is_power_of_two()");
  check(std::has_single_bit(num_operands), "self.num_operands.is_power_of_two()");
  check_eq(mac_width % 4, 0u);
  check(mac_width >= 1 && mac_width <= shift_register_width,
        "self.mac_width >= 1 && self.mac_width <= self.shift_register_width");
  check(sram_access_width >= 1 && sram_access_width <= mac_width,
        "self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width");
  check_eq(mac_width % sram_access_width, 0u);
  check(std::has_single_bit(mac_height), "self.mac_height.is_power_of_two()");
  check_eq(fetch_network_width % sram_access_width, 0u);
  check_eq(base::strict_rem(mac_width / sram_access_width, fetch_network_width / sram_access_width), 0u);
  check_eq(base::strict_rem(num_slices, num_data_memory_networks), 0u);
  if (const base::Result<bool, base::Report> kind = is_morvanth_s(); !kind) base::panic(kind.error().message());
  check_eq(uint64_t{size_sram_slice_address_space},
           uint64_t{base::strict_div(size_actual_sram_slice, physical_pages)} * virtual_pages);
  check_eq(base::strict_rem(num_slices, num_slices_per_pe), 0u);
  check(size_dram_bulk <= max_dram_access_width, "self.size_dram_bulk() <= self.max_dram_access_width()");
  if (num_clusters >= 2) check(num_fused_pe() % 4 == 0, "self.num_fused_pe() % 4 == 0");
  // A device has at least one cluster: the PEs per cluster divide by the count, and the
  // DRAM of a chip, a divisor of the DRAM address split, is a multiple of it.
  check(num_clusters >= 1, "self.num_clusters >= 1");
  // An output of a host supertask is laid out in one equal share per chip.
  check(num_chips >= 1, "self.num_chips >= 1");
  // Divisors of the vector engine's access, the adder tree's data and the transpose engine's
  // rows; a document that leaves one out has 0.
  check(ve_max_access_width >= 2, "self.ve_max_access_width >= 2");
  check(gat_data_width >= 1, "self.gat_data_width >= 1");
  check(te_io_width >= 1, "self.te_io_width >= 1");
}

}  // namespace npu_config
