/*
 * Turns environment variables into typed settings. Text passes through one reader that drops a
 * missing or non-UTF-8 value, then through a word table or a digit parser. Five settings sit in
 * process-wide once cells, so the first call fixes the outcome, a refusal included, and later
 * changes of the environment do not reach them. The device kind has no cell and is parsed at each
 * call. Levels and the device kind report text they cannot use, while the notifier capacity falls
 * back to its default.
 */
#include "device-runtime/config.h"

#include <array>
#include <cstdlib>
#include <locale>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "base/debug.h"
#include "base/once_cell.h"
#include "base/utf8.h"

namespace device_runtime {

namespace {

// The classic locale limits case folding to ASCII letters, whatever global locale the process has
// set.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return boost::algorithm::iequals(a, b, std::locale::classic());
}

template <class T, size_t N>
std::optional<T> from_words(std::string_view text, const std::array<std::pair<std::string_view, T>, N>& words) {
  // The whole text must equal a word: nothing is trimmed, so "ziv " with a trailing space matches
  // none.
  for (const auto& [word, value] : words) {
    if (ascii_iequals(text, word)) return value;
  }
  return std::nullopt;
}

// A variable set to the empty string gives an engaged, empty text, which is enough to turn the
// on/off settings on.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A level setting: the default when unset, the parsed level, or the refusal of the text.
template <class Level>
base::Result<Level, config::SettingError> read_level(const char* variable, Level fallback,
                                                     std::optional<Level> (*parse)(std::string_view)) {
  const std::optional<std::string> text = environment_text(variable);
  if (!text) return fallback;
  // Set but empty text does not take the fallback: it reaches the parser, names no level and comes
  // back as an error.
  if (const std::optional<Level> level = parse(*text)) return *level;
  return base::unexpected(config::SettingError{variable, *text});
}

constinit base::OnceCell<base::Result<base::log::LevelFilter, config::SettingError>> g_tuc_profile_level;
constinit base::OnceCell<base::Result<base::log::Level, config::SettingError>> g_pert_log_level;
constinit base::OnceCell<bool> g_enable_pert_profile;
constinit base::OnceCell<bool> g_npu_nonblock;
constinit base::OnceCell<uint64_t> g_notifier_capacity;

}  // namespace

std::optional<NpuArch> npu_arch_from_word(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, NpuArch>, 2> kWords{{
      {"morvanth", NpuArch::Morvanth},
      {"ziv", NpuArch::Ziv},
  }};
  return from_words(word, kWords);
}

namespace config {

fmt::appender format_display(fmt::appender out, const SettingError& error) {
  return fmt::format_to(out, "invalid {}: {:?} names no level (error, warn, info, debug or trace)", error.variable,
                        base::dbg(error.value));
}

std::optional<base::log::Level> parse_log_level(std::string_view text) {
  using base::log::Level;
  static constexpr std::array<std::pair<std::string_view, Level>, 5> kWords{{
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  return from_words(text, kWords);
}

std::optional<base::log::LevelFilter> parse_level_filter(std::string_view text) {
  // "off" exists only as a filter, not as a level, so it is matched before the shared level words.
  if (ascii_iequals(text, "off")) return base::log::LevelFilter::Off;
  const std::optional<base::log::Level> level = parse_log_level(text);
  if (!level) return std::nullopt;
  // The cast relies on LevelFilter giving each level the same number as Level does.
  return static_cast<base::log::LevelFilter>(*level);
}

std::optional<uint64_t> parse_notifier_capacity(std::string_view text) {
  // One sign is dropped: "+5" gives 5, "+" leaves nothing and is refused, and "++5" fails on its
  // second sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The largest accepted text is 18446744073709551615. With a final 6 instead, the product
    // 18446744073709551610 still fits but adding 6 overflows, so the text is refused rather than
    // wrapped.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, unsigned(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

base::Result<base::log::LevelFilter, SettingError> tuc_profile_level() {
  return g_tuc_profile_level.get_or_init(
      [] { return read_level("TUC_PROFILE_LEVEL", base::log::LevelFilter::Error, &parse_level_filter); });
}

base::Result<base::log::Level, SettingError> pert_log_level() {
  return g_pert_log_level.get_or_init(
      [] { return read_level("PERT_LOG", base::log::Level::Warn, &parse_log_level); });
}

bool enable_pert_profile() {
  return g_enable_pert_profile.get_or_init([] { return environment_text("ENABLE_PERT_PROFILE").has_value(); });
}

bool npu_nonblock() {
  return g_npu_nonblock.get_or_init([] { return environment_text("NPU_NONBLOCK").has_value(); });
}

uint64_t notifier_capacity() {
  return g_notifier_capacity.get_or_init([] {
    const std::optional<std::string> text = environment_text("NOTIFIER_CAPACITY");
    return text ? parse_notifier_capacity(*text).value_or(kDefaultNotifierCapacity) : kDefaultNotifierCapacity;
  });
}

uint32_t open_flags() { return npu_nonblock() ? 0x4800 : 0; }

base::Result<std::optional<NpuArch>, hal2::HalError> npu_arch(const char* variable) {
  const std::optional<std::string> text = environment_text(variable);
  // An empty optional inside a success means no choice was made, which callers must tell apart
  // from the error below.
  if (!text) return std::optional<NpuArch>();
  if (const std::optional<NpuArch> arch = npu_arch_from_word(*text)) return arch;
  return base::unexpected(hal2::HalError(
      base::IoError(base::IoErrorKind::NotFound, fmt::format("invalid NPU_ARCH: {:?}.", base::dbg(*text)))));
}

}  // namespace config

}  // namespace device_runtime
