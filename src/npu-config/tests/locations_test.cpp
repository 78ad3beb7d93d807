/*
 * Checks how SRAM and DRAM addresses split into hardware coordinates and fold back, and how
 * address wrapping, slice membership, checked integers and error texts behave at their limits. The
 * splits and the alignment checks take no configuration argument but read the global one, so their
 * tests hold a ScopedConfigOverride for as long as they call them. Expected values are worked out
 * by hand or come from reference_split, which divides by the spans one after another. Panics are
 * compared by their text through panic_message, while refusals that come back as results are
 * compared through error().
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/report.h"
#include "config_test_support.h"
#include "npu-config/checked_values.h"
#include "npu-config/hardware_limit_errors.h"
#include "npu-config/locations.h"
#include "npu-config/scoped_config_override.h"
#include "npu-config/slice_bitmap.h"

namespace npu_config {
namespace {

using test::builtin;
using test::panic_message;
using testing::ScopedConfigOverride;

// The spans nest for "morvanth": 32 slices of 4 MiB make a network of 128 MiB, 2 networks a PE of
// 256 MiB, and 8 PEs in its single cluster a chip of 2 GiB. The hand-computed cases hold only
// while that record keeps these sizes.
constexpr int64_t kSliceSpan = 4194304;
constexpr int64_t kNetworkSpan = 0x8000000;
constexpr int64_t kPeSpan = 0x10000000;
constexpr int64_t kChipSpan = 0x80000000;

// A call keeps its commas inside parentheses, so a location can stand in an EXPECT_EQ argument; a
// bare braced list would be cut at its commas by the preprocessor.
SramLocation location(int64_t chip, int64_t cluster, int64_t pe, int64_t dmn, int64_t slice, int64_t inslice) {
  return {chip, cluster, pe, dmn, slice, inslice};
}

// The split done the plain way, from the derived quantities of the record.
SramLocation reference_split(const Config& config, int64_t address) {
  // Each span is the one below it times a count, so the spans must be built from the slice
  // outwards, while the address is taken apart from the chip inwards.
  const int64_t slice = config.size_sram_slice_address_space;
  const int64_t network = static_cast<int64_t>(config.num_slices_per_data_memory_network()) * slice;
  const int64_t pe = config.num_data_memory_networks_per_pe() * network;
  const int64_t cluster = config.num_pe_per_cluster() * pe;
  const int64_t chip = config.num_clusters * cluster;
  SramLocation out;
  // Division truncates toward zero and the remainder keeps the sign of the address, so a negative
  // address gives parts that are zero or negative: -1 leaves every quotient 0 and ends as inslice
  // -1.
  out.chip = address / chip;
  address %= chip;
  out.cluster = address / cluster;
  address %= cluster;
  out.pe = address / pe;
  address %= pe;
  out.dmn = address / network;
  address %= network;
  out.slice = address / slice;
  out.inslice = address % slice;
  return out;
}

TEST(SramLocation, WorkedExample) {
  const ScopedConfigOverride config(builtin("morvanth"));
  // The terms name the expected parts directly; cluster is 0 because a single cluster spans the
  // whole chip.
  const int64_t address = kChipSpan + 3 * kPeSpan + kNetworkSpan + 5 * kSliceSpan + 52;
  const SramLocation split = SramLocation::from_address(address);
  EXPECT_EQ(split, location(1, 0, 3, 1, 5, 52));
  EXPECT_EQ(fmt::format("{}", split), "chip=1 cluster=0 pe=3 dmn=1 slice=5 inslice=52");
  EXPECT_EQ(split.to_address(kSliceSpan), address);
  // The fold takes its slice size from the caller, not from the configuration. The slice's running
  // number is 1 * 512 + 3 * 64 + 1 * 32 + 5 = 741, with 64 slices per PE and 512 per chip, and the
  // offset 52 is added unscaled.
  EXPECT_EQ(split.to_address(65536), 741 * 65536 + 52);
}

TEST(SramLocation, Edges) {
  const ScopedConfigOverride config(builtin("morvanth"));
  // The address one below the chip span fills every part to its maximum. In the last case the chip
  // takes -1 and leaves -kPeSpan - 3, the PE takes -1 and leaves -3, which reaches inslice through
  // zero parts.
  const struct {
    int64_t address;
    SramLocation parts;
  } cases[] = {
      {0, location(0, 0, 0, 0, 0, 0)},
      {kChipSpan, location(1, 0, 0, 0, 0, 0)},
      {kChipSpan - 1, location(0, 0, 7, 1, 31, kSliceSpan - 1)},
      {-1, location(0, 0, 0, 0, 0, -1)},
      {-kChipSpan - kPeSpan - 3, location(-1, 0, -1, 0, 0, -3)},
  };
  for (const auto& c : cases) EXPECT_EQ(SramLocation::from_address(c.address), c.parts) << c.address;
  // A slice size of 0 is accepted by the fold, since it only multiplies by it; in the split the
  // same quantity is a divisor.
  for (const int64_t slice_size : {int64_t{0}, int64_t{1}, int64_t{65536}, kSliceSpan}) {
    EXPECT_EQ(location(0, 0, 0, 0, 0, 0).to_address(slice_size), 0);
  }
  EXPECT_EQ(fmt::format("{}", location(-1, 0, 0, 0, 0, -3)), "chip=-1 cluster=0 pe=0 dmn=0 slice=0 inslice=-3");
}

TEST(SramLocation, TwoClusters) {
  const ScopedConfigOverride config(builtin("morvanth-8pe"));  // cluster span 1 GiB, chip span 2 GiB
  // 0x40000000 is one cluster span, so this address needs a nonzero cluster part, which the
  // single-cluster record cannot produce.
  const int64_t address = kChipSpan + 0x40000000 + 3 * kPeSpan + 7;
  EXPECT_EQ(SramLocation::from_address(address), location(1, 1, 3, 0, 0, 7));
  EXPECT_EQ(SramLocation::from_address(address).to_address(kSliceSpan), address);
}

// Power-of-two spans divide by shifts, others by division: both agree with the plain split,
// for either sign, and the fold inverts the split of every non-negative address.
TEST(SramLocation, AgreesWithPlainDivision) {
  // Neither 3000017 nor 6 is a power of two, so this record takes the path that divides.
  Config odd = builtin("morvanth");
  odd.size_sram_slice_address_space = 3000017;
  odd.num_pe = 6;
  for (const Config& record : {builtin("morvanth"), builtin("morvanth-8pe"), odd}) {
    // Declared inside the loop, so one record's override ends before the next begins.
    const ScopedConfigOverride config(record);
    // The fixed seed repeats the same addresses on every run.
    std::mt19937_64 random(7);
    std::vector<int64_t> addresses = {0, 1, -1, std::numeric_limits<int64_t>::max(),
                                      std::numeric_limits<int64_t>::min()};
    // The signed shift by 0 to 39 bits keeps the sign and varies the magnitude, so the addresses
    // range from a few slices to many chips.
    for (int i = 0; i < 2000; ++i) addresses.push_back(static_cast<int64_t>(random()) >> (random() % 40));
    for (const int64_t address : addresses) {
      const SramLocation split = SramLocation::from_address(address);
      ASSERT_EQ(split, reference_split(record, address)) << address;
      // Folding is checked only for non-negative addresses, with the same slice size the split
      // used.
      if (address >= 0) {
        ASSERT_EQ(split.to_address(record.size_sram_slice_address_space), address) << address;
      }
    }
  }
}

TEST(SramLocation, ZeroRadicesStop) {
  const struct {
    const char* name;
    void (*edit)(Config&);
  } cases[] = {
      {"zero slice span", [](Config& c) { c.size_sram_slice_address_space = 0; }},
      {"no cluster", [](Config& c) { c.num_clusters = 0; }},
      {"no network", [](Config& c) { c.num_data_memory_networks = 0; }},
      {"networks per PE 0", [](Config& c) { c.num_slices_per_pe = 16; }},
  };
  // Each case starts from a fresh record, so exactly one edit is in effect. In the last one a PE
  // has 16 slices, fewer than one network holds, so the networks per PE round down to 0.
  for (const auto& c : cases) {
    Config record = builtin("morvanth");
    c.edit(record);
    const ScopedConfigOverride config(record);
    EXPECT_EQ(panic_message([] { SramLocation::from_address(5); }), "attempt to divide by zero") << c.name;
  }
  Config no_cluster = builtin("morvanth");
  no_cluster.num_clusters = 0;
  const ScopedConfigOverride config(no_cluster);
  // All parts are zero and the slice size is valid, yet the fold stops: the counts per cluster are
  // derived before any part is multiplied.
  EXPECT_EQ(panic_message([] { location(0, 0, 0, 0, 0, 0).to_address(1); }), "attempt to divide by zero");
}

TEST(DramLocation, Split) {
  const ScopedConfigOverride config(builtin("morvanth-s"));
  // The DRAM span of one chip: this address is the first byte of chip 1, and one less is the last
  // byte of chip 0.
  const int64_t total = 17112760320;
  EXPECT_EQ(DramLocation::from_address(total), (DramLocation{1, 0}));
  EXPECT_EQ(fmt::format("{}", DramLocation::from_address(total)), "chip1, 0");
  EXPECT_EQ(fmt::format("{}", DramLocation::from_address(total + 4096)), "chip1, 4096");
  EXPECT_EQ(DramLocation::from_address(total - 1), (DramLocation{0, total - 1}));
  EXPECT_EQ(DramLocation::from_address(-1), (DramLocation{0, -1}));
  EXPECT_EQ(fmt::format("{:?}", DramLocation{1, 4096}), "DramLocation { chip: 1, offset: 4096 }");
}

TEST(DramLocation, ZeroDramStops) {
  Config record = builtin("morvanth-s");
  // size_dram is left intact here, so the divisor of the DRAM split also depends on the slice
  // counts.
  record.num_slices_per_pe = 0;
  const ScopedConfigOverride config(record);
  EXPECT_EQ(panic_message([] { DramLocation::from_address(4096); }), "attempt to divide by zero");
  record = builtin("morvanth-s");
  record.size_dram = 0;
  // Nests inside the override above; the two end in reverse order of declaration.
  const ScopedConfigOverride no_dram(record);
  EXPECT_EQ(panic_message([] { DramLocation::from_address(4096); }), "attempt to divide by zero");
}

TEST(PeLocation, Forms) {
  const PeLocation pe{0, 1, 3};
  EXPECT_EQ(fmt::format("{}", pe), "(chip0,cluster1,pe3)");
  EXPECT_EQ(fmt::format("{:?}", pe), "PeLocation { chip: 0, cluster: 1, pe: 3 }");
}

TEST(WrapAddress, Cases) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The result lies in [0, |modulus|), whatever the signs: -1 mod 4 is -1 + 4 = 3. Modulus 0
  // returns a non-negative address unchanged. The magnitude of the minimum, 2^63, does not fit
  // int64_t, so -1 mod kMin = 2^63 - 1 must be reached without negating the modulus in that type.
  const struct {
    int64_t address;
    int64_t modulus;
    int64_t wrapped;
  } cases[] = {{10, 4, 2},
               {-1, 4, 3},
               {-1, -4, 3},
               {5, 0, 5},
               {0, 0, 0},
               {8, -4, 0},
               {kMin, 4, 0},
               {-1, kMin, kMax},
               {kMax, kMin, kMax},
               {kMin, kMax, kMax - 1},
               // Every address is a multiple of 1 and -1, the minimum included.
               {kMin, -1, 0},
               {kMin, 1, 0},
               {-7, -1, 0},
               {kMin, kMin, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_address(c.address, c.modulus), c.wrapped) << c.address << " mod " << c.modulus;
  }
  // Without a modulus there is nothing to lift a negative address into range, so it panics.
  EXPECT_EQ(panic_message([] { wrap_address(-5, 0); }), "generated address(-5) should be positive.");
}

TEST(SliceBitmap, Membership) {
  SliceBitmap set;
  set.bitmap[0] = 1;
  // Bit 31 of word 7 is slice 7 * 32 + 31 = 255, the last one; slice 224 is bit 0 of the same word
  // and stays clear.
  set.bitmap[7] = 0x80000000u;
  EXPECT_TRUE(set.contains(0));
  EXPECT_FALSE(set.contains(1));
  EXPECT_FALSE(set.contains(224));
  EXPECT_TRUE(set.contains(255));
  EXPECT_FALSE(SliceBitmap{}.contains(100));
  EXPECT_EQ(panic_message([&] { set.contains(256); }), "assertion failed: slice_idx < MAX_NUM_OF_SLICES");
}

TEST(CheckedValues, UInt30) {
  ASSERT_TRUE(UInt30::try_from(0x3FFFFFFF).has_value());
  EXPECT_EQ(UInt30::try_from(0x3FFFFFFF)->value(), 0x3FFFFFFFu);
  EXPECT_EQ(UInt30::try_from(0)->value(), 0u);
  const auto refused = UInt30::try_from(0x40000000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt::format("{}", refused.error()), "out of range integral type conversion attempted");
  // The low 30 bits of this value are all ones, so a conversion that cut before checking would
  // accept it.
  EXPECT_FALSE(UInt30::try_from(UINT64_MAX).has_value());
}

TEST(CheckedValues, DramAddressAlignment) {
  const ScopedConfigOverride config(builtin("morvanth-s"));  // size_dram_bulk 8
  EXPECT_EQ(DramAddress::create(4096)->value(), 4096u);
  EXPECT_EQ(DramAddress::create(0)->value(), 0u);
  // 4100 = 512 * 8 + 4, so it misses the alignment by 4; the error carries the required alignment,
  // not the address.
  const auto misaligned = DramAddress::create(4100);
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error(), AlignError(align_error::AlignmentError{8}));
  EXPECT_EQ(fmt::format("{}", misaligned.error()), "8 alignment is required.");
  EXPECT_EQ(fmt::format("{:?}", misaligned.error()), "AlignmentError { required: 8 }");

  Config no_bulk = builtin("morvanth-s");
  no_bulk.size_dram_bulk = 0;
  const ScopedConfigOverride zero(no_bulk);
  // A zero bulk size is a panic rather than an AlignError, even for address 0.
  EXPECT_EQ(panic_message([] { (void)DramAddress::create(0); }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(CheckedValues, SramWordCount) {
  Config config = builtin("morvanth-s");
  config.sram_access_width = 32;
  const ScopedConfigOverride configured(config);
  // The count must fit 30 bits. One more word is 2^30 and is refused, though its byte size is
  // aligned.
  const uint64_t largest = (uint64_t{1} << 30) - 1;
  EXPECT_EQ(to_sram_word_count(largest * 32)->value(), largest);
  EXPECT_EQ(to_sram_word_count(0)->value(), 0u);
  EXPECT_EQ(to_sram_word_count((largest + 1) * 32).error(), AlignError(align_error::TryFromError{}));
  // The largest aligned size gives 2^59 - 1 words, whose low 30 bits are all ones, so the range
  // check must see the full count.
  EXPECT_EQ(to_sram_word_count(UINT64_MAX / 32 * 32).error(), AlignError(align_error::TryFromError{}));
  EXPECT_EQ(to_sram_word_count(48).error(), AlignError(align_error::AlignmentError{32}));
}

TEST(CheckedValues, HardwareLimitErrorTexts) {
  EXPECT_EQ(fmt::format("{}", InsufficientRegisterFile{4096}), "insufficient register file: required 4096");
  EXPECT_EQ(fmt::format("{:?}", InsufficientRegisterFile{4096}), "InsufficientRegisterFile { required: 4096 }");
  EXPECT_EQ(fmt::format("{}", UnsupportedBroadcastKind{65536}), "unsupported broadcast kind, words_per_packet = 65536");
  EXPECT_EQ(fmt::format("{:?}", UnsupportedBroadcastKind{0}), "UnsupportedBroadcastKind { words_per_packet: 0 }");
  // The report takes its message from the display form of the error, not the debug form.
  const base::Report report(UnsupportedBroadcastKind{0});
  EXPECT_EQ(report.message(), "unsupported broadcast kind, words_per_packet = 0");
}

TEST(CheckedValues, AlignErrorTexts) {
  const struct {
    AlignError error;
    const char* text;
    const char* rendering;
  } cases[] = {
      {align_error::OutOfRange{"5"}, "5 is out of range.", "OutOfRange { value: \"5\" }"},
      {align_error::ApplyError{}, "interal application failed.", "ApplyError"},
      {align_error::AlignmentError{64}, "64 alignment is required.", "AlignmentError { required: 64 }"},
      {align_error::TryFromError{}, "TryFromError", "TryFromError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.rendering);
  }
}

TEST(ScopedConfigOverride, NestsAndRestores) {
  const ScopedConfigOverride outer(builtin("morvanth"));
  EXPECT_EQ(global_config(), builtin("morvanth"));
  {
    const ScopedConfigOverride inner(builtin("morvanth-8pe"));
    EXPECT_EQ(global_config(), builtin("morvanth-8pe"));
    // Repeated reads under one override must give the same object, not merely equal ones.
    EXPECT_EQ(&global_config(), &global_config());
  }
  EXPECT_EQ(global_config(), builtin("morvanth"));
}

}  // namespace
}  // namespace npu_config
