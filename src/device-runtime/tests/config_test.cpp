/*
 * Checks how settings are turned from text into values and how they behave once taken from the
 * environment. The first tests call the parsers directly with tables of good and bad words and
 * touch no environment. The ConfigProcess tests go through in_child(), which sets the variables
 * and runs a chain of same() comparisons whose verdict comes back as an exit code. Keep the two
 * apart: a setting read in the parent could already be fixed when a child is forked from it.
 */
#include "device-runtime/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "device-runtime/notifier.h"

namespace device_runtime {
namespace {

using base::log::Level;
using base::log::LevelFilter;

// Words match in any letter case but must match whole, so " warn" and "warning" name no level. The
// word off is a filter and not a level, hence nullopt in the table but LevelFilter::Off below it.
TEST(Config, LevelWords) {
  const struct {
    const char* text;
    std::optional<Level> level;
  } cases[] = {
      {"error", Level::Error}, {"WARN", Level::Warn},     {"Info", Level::Info}, {"DEBUG", Level::Debug},
      {"Trace", Level::Trace}, {"off", std::nullopt},     {"3", std::nullopt},   {"", std::nullopt},
      {" warn", std::nullopt}, {"warning", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::parse_log_level(c.text), c.level) << c.text;
  EXPECT_EQ(config::parse_level_filter("OFF"), LevelFilter::Off);
  EXPECT_EQ(config::parse_level_filter("trace"), LevelFilter::Trace);
  EXPECT_EQ(config::parse_level_filter("none"), std::nullopt);
}

// Decimal digits may follow one plus sign, and leading zeros are allowed. The largest value is
// 2^64 - 1; one more must give nullopt and not wrap to 0.
TEST(Config, NotifierCapacityText) {
  const struct {
    const char* text;
    std::optional<uint64_t> capacity;
  } cases[] = {
      {"1024", 1024},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-7", std::nullopt},
      {"12a", std::nullopt},
      {"7a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {" 7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::parse_notifier_capacity(c.text), c.capacity) << c.text;
}

// An unknown word is just nullopt at this level; config::npu_arch() reports it as an error, as the
// UnusableTexts test shows.
TEST(Config, DeviceKindWords) {
  EXPECT_EQ(npu_arch_from_word("MORVANTH"), NpuArch::Morvanth);
  EXPECT_EQ(npu_arch_from_word("MorVanth"), NpuArch::Morvanth);
  EXPECT_EQ(npu_arch_from_word("ziv"), NpuArch::Ziv);
  EXPECT_EQ(npu_arch_from_word("gpu"), std::nullopt);
  EXPECT_EQ(fmt::format("{:?}", NpuArch::Ziv), "Ziv");
}

// The settings are read once per process, so each case runs in a child process with its own
// environment; the child exits 0 when every check held and prints what it saw otherwise.
void in_child(const std::vector<std::pair<const char*, const char*>>& environment,
              const std::function<bool()>& checks) {
  // The block runs in the child alone, so its setenv calls leave the test program's own
  // environment as it was.
  EXPECT_EXIT(
      {
        for (const char* name : {"TUC_PROFILE_LEVEL", "PERT_LOG", "ENABLE_PERT_PROFILE", "NPU_NONBLOCK",
                                 "NOTIFIER_CAPACITY", "NPU_ARCH"}) {
          // Without this, a value set in the shell that runs the tests would leak into a case that
          // expects the default.
          unsetenv(name);
        }
        for (const auto& [name, value] : environment) setenv(name, value, 1);
        std::exit(checks() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An EXPECT failing in the child would not change its exit code, so a mismatch is printed to
// stderr and returned as false. Both arguments must deduce the same T, which is why callers write
// uint64_t{7} and not 7.
template <class T>
bool same(const T& seen, const T& expected) {
  if (seen == expected) return true;
  fmt::print(stderr, "saw {:?}, expected {:?}\n", base::dbg(seen), base::dbg(expected));
  return false;
}

TEST(ConfigProcess, Defaults) {
  in_child({}, [] {
    // The chain stops at the first false, so only the first wrong setting is printed. With
    // NPU_ARCH unset the result holds an empty optional and is not an error.
    return same(config::tuc_profile_level().value(), LevelFilter::Error) &&
           same(config::pert_log_level().value(), Level::Warn) && !config::enable_pert_profile() &&
           !config::npu_nonblock() && same(config::open_flags(), 0u) &&
           same(config::notifier_capacity(), uint64_t{4294967296}) &&
           same(config::npu_arch().value(), std::optional<NpuArch>());
  });
}

TEST(ConfigProcess, SetValues) {
  // The two switches go by being set and not by what they say: an empty ENABLE_PERT_PROFILE and an
  // NPU_NONBLOCK of 0 both turn them on.
  in_child({{"TUC_PROFILE_LEVEL", "off"},
            {"PERT_LOG", "DEBUG"},
            {"ENABLE_PERT_PROFILE", ""},
            {"NPU_NONBLOCK", "0"},
            {"NOTIFIER_CAPACITY", "+7"},
            {"NPU_ARCH", "MORVANTH"}},
           [] {
             return same(config::tuc_profile_level().value(), LevelFilter::Off) &&
                    same(config::pert_log_level().value(), Level::Debug) && config::enable_pert_profile() &&
                    config::npu_nonblock() && same(config::open_flags(), 0x4800u) &&
                    same(config::notifier_capacity(), uint64_t{7}) &&
                    same(config::npu_arch().value(), std::optional<NpuArch>(NpuArch::Morvanth));
           });
}

// Read once: later changes have no effect, except on NPU_ARCH, which is read at every open.
TEST(ConfigProcess, ReadOnce) {
  in_child({{"PERT_LOG", "Trace"}, {"NOTIFIER_CAPACITY", "2"}, {"NPU_ARCH", "ziv"}}, [] {
    // This first read fixes the log level at Trace for the rest of the child.
    const bool first = same(config::pert_log_level().value(), Level::Trace) &&
                       same(config::npu_arch().value(), std::optional<NpuArch>(NpuArch::Ziv));
    // Must stand before the setenv calls, since no line above asks for the capacity. It has to be
    // fixed at 2 by the time the notifier exists; a first read after the change would give 100,
    // and the third allocate() below would succeed.
    Notifier notifier;
    setenv("PERT_LOG", "error", 1);
    setenv("NOTIFIER_CAPACITY", "100", 1);
    setenv("NPU_ARCH", "morvanth", 1);
    const bool two_values =
        notifier.allocate().has_value() && notifier.allocate().has_value() && !notifier.allocate().has_value();
    return first && two_values && same(config::pert_log_level().value(), Level::Trace) &&
           same(config::notifier_capacity(), uint64_t{2}) &&
           same(config::npu_arch().value(), std::optional<NpuArch>(NpuArch::Morvanth));
  });
}

TEST(ConfigProcess, UnusableTexts) {
  // Bad text has three outcomes. An unknown word for the profile level or the device kind is an
  // error, a capacity that does not parse falls back to the default of 2^32, and bytes that are
  // not Unicode count as unset, so NPU_NONBLOCK stays off here although the text 0 turns it on.
  in_child({{"TUC_PROFILE_LEVEL", "verbose"},
            {"PERT_LOG", "\xff"},
            {"NOTIFIER_CAPACITY", "-1"},
            {"NPU_NONBLOCK", "\xfe"},
            {"NPU_ARCH", "gpu"}},
           [] {
             return same(fmt::format("{}", config::tuc_profile_level().error()),
                         std::string("invalid TUC_PROFILE_LEVEL: \"verbose\" names no level (error, warn, info, "
                                     "debug or trace)")) &&
                    same(config::pert_log_level().value(), Level::Warn) &&  // not Unicode: unset
                    !config::npu_nonblock() && same(config::notifier_capacity(), uint64_t{4294967296}) &&
                    same(fmt::format("{}", config::npu_arch().error()), std::string("invalid NPU_ARCH: \"gpu\".")) &&
                    same(fmt::format("{:?}", config::npu_arch().error()),
                         std::string(R"(Io(Custom { kind: NotFound, error: "invalid NPU_ARCH: \"gpu\"." }))"));
           });
}

}  // namespace
}  // namespace device_runtime
