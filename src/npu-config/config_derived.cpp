// Quantities derived from the fields of a configuration. A division by a zero field stops
// with the platform's division message.
#include <fmt/format.h>

#include <limits>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-config/config.h"

namespace npu_config {

namespace {

// These arrays have static storage, so the spans returned over them stay valid for the whole run.
constexpr uint64_t kOneChannelCommitSizes[] = {8, 16, 24, 32};
constexpr uint64_t kTwoChannelCommitSizes[] = {40, 48, 56, 64};
constexpr uint64_t kMorvanthTwoChannelFeasibleCommitSizes[] = {8, 16, 24, 32, 40, 48, 56};
constexpr uint64_t kMorvanthSTwoChannelFeasibleCommitSizes[] = {8, 16, 24, 32, 40, 48, 56, 64};
constexpr uint64_t kAnySubFetchSizes[] = {1, 2, 4, 8, 16, 32};
constexpr uint64_t kI4ToI32SubFetchSizes[] = {4};
constexpr uint64_t kPlainSubFetchSizes[] = {8};

}  // namespace

// With 256 slices and 64 per PE this is 4; a remainder is dropped.
uint32_t Config::num_fused_pe() const { return base::strict_div(num_slices, num_slices_per_pe); }

uint64_t Config::num_clusters_per_execution() const { return uint64_t{num_clusters} * num_chips; }

// Widening the first factor makes the whole product 64-bit; 32-bit factors alone would wrap at
// 2^32.
uint64_t Config::num_slices_per_execution() const { return uint64_t{num_slices} * num_clusters * num_chips; }

uint32_t Config::num_pe_per_cluster() const { return base::strict_div(num_pe, num_clusters); }

uint64_t Config::num_slices_per_data_memory_network() const {
  return base::strict_div(uint64_t{num_slices} * num_clusters, uint64_t{num_data_memory_networks});
}

// With 256 slices, one cluster and 8 networks, a network has 32 slices, so a PE of 64 slices spans
// 2 networks.
uint32_t Config::num_data_memory_networks_per_pe() const {
  if (num_data_memory_networks == 0) base::panic_divide_by_zero();
  // Fewer slices than networks make the slices per network 0, a divisor below.
  const uint64_t slices = uint64_t{num_slices} * num_clusters;
  if (slices < num_data_memory_networks) base::panic_divide_by_zero();
  const uint64_t slices_per_network = slices / num_data_memory_networks;
  // A PE smaller than one network counts as 0, the same as the truncating division below would
  // give.
  if (num_slices_per_pe < slices_per_network) return 0;
  // The quotient is at most num_slices_per_pe, so it fits 32 bits.
  return static_cast<uint32_t>(num_slices_per_pe / slices_per_network);
}

// size_dram is multiplied by the fused PEs of every cluster; being 64-bit, it keeps the product
// from being cut to 32 bits.
uint64_t Config::total_dram_size() const { return size_dram * num_clusters * num_fused_pe(); }

Config::DramSplit Config::split_dram_address(int64_t address) const {
  const uint64_t total = total_dram_size();
  if (total == 0) base::panic_divide_by_zero();
  // A total beyond the signed range exceeds every address's magnitude.
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {0, address};
  const auto divisor = static_cast<int64_t>(total);
  // The divisor is positive here, so the quotient cannot overflow. For a total of 4, address -5
  // gives quotient -1 and remainder -1.
  return {address / divisor, address % divisor};
}

// A network width of 100 with 32-byte accesses gives 3 * 32 = 96.
uint64_t Config::fetch_width_in_sram_units() const {
  return uint64_t{base::strict_div(fetch_network_width, sram_access_width)} * sram_access_width;
}

uint64_t Config::acc_max_size(uint64_t width) {
  // Widths above 8 give 0 as the division would; width 0 passes this test and stops in strict_div.
  // Width 3 gives 2.
  if (width > 8) return 0;
  return base::strict_div(uint64_t{8}, width);
}

std::span<const uint64_t> Config::commit_sizes(uint32_t num_channels) {
  switch (num_channels) {
    case 1: return kOneChannelCommitSizes;
    case 2: return kTwoChannelCommitSizes;
    default: base::panic("invalid num_channels");
  }
}

// The chip kind is checked before the channel count, so an unsupported id stops even for one
// channel, where the kind makes no difference.
std::span<const uint64_t> Config::feasible_commit_sizes(uint32_t num_channels) const {
  const base::Result<bool, base::Report> morvanth_s = is_morvanth_s();
  if (!morvanth_s) base::panic(morvanth_s.error().message());
  switch (num_channels) {
    case 1: return kOneChannelCommitSizes;
    case 2:
      // The two arrays differ in length and so in type; converting each to a span gives the
      // conditional one common type.
      return *morvanth_s ? std::span<const uint64_t>(kMorvanthSTwoChannelFeasibleCommitSizes)
                         : std::span<const uint64_t>(kMorvanthTwoChannelFeasibleCommitSizes);
    default: base::panic("invalid architecture kind and num_channels");
  }
}

// any_size takes precedence, and the conversion flag is then not looked at; otherwise a missing
// flag stops.
std::span<const uint64_t> Config::sub_fetch_sizes(bool any_size, std::optional<bool> is_i4_to_i32_conversion) {
  if (any_size) return kAnySubFetchSizes;
  if (!is_i4_to_i32_conversion) {
    base::panic(
        "sub_fetch_unit fetch_size can be computed accurately\n"
        "                only when is_i4_to_i32_conversion info is given");
  }
  // The test above was for presence; this one reads the flag's value.
  if (*is_i4_to_i32_conversion) return kI4ToI32SubFetchSizes;
  return kPlainSubFetchSizes;
}

// False means id 1 specifically; other ids yield an error, so callers must check the result before
// reading the bool.
base::Result<bool, base::Report> Config::is_morvanth_s() const {
  switch (architecture_id) {
    case 1: return false;
    case 3: return true;
    case 0:
    case 2:
    case 1000: return base::unexpected(base::Report("not implemented: tolvek is deprecated"));
    default: return base::unexpected(base::Report(fmt::format("invalid architecture id: {}", architecture_id)));
  }
}

}  // namespace npu_config
