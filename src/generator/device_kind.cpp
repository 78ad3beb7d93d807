/*
 * Tries the chip texts first and hands all others to the sprinter's parser, so a text that starts
 * with the chip's name never reaches that parser, even when its count is malformed. The count
 * helpers report failure as an empty optional, and the public function turns that and the parser's
 * errors into message texts.
 */
#include "generator/device_kind.h"

#include <fmt/format.h>

#include <optional>

#include "base/debug.h"

namespace generator {

namespace {

constexpr std::string_view kChip = "morvanth";

// Decimal digits with an optional leading "+", at most 255.
std::optional<std::uint8_t> pe_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the count never passes 2559 and a long run of digits cannot
    // wrap: "256" fails on its last digit, "0004" gives 4.
    if (count > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(count);
}

// The count of the text after "morvanth", or nothing for a text of another shape.
std::optional<std::uint8_t> chip_count(std::string_view rest) {
  if (rest.empty() || rest == "*1") return 1;
  if (rest.front() != '(') return std::nullopt;
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view after = rest.substr(close + 1);
  if (!after.empty() && after != "*1") return std::nullopt;
  // For "(4)*1" the bracket closes at 2, so one character, "4", is read; "()" passes an empty
  // text, which is refused there.
  return pe_count(rest.substr(1, close - 1));
}

std::string bad_format(std::string_view text) { return fmt::format("Bad textual device format {:?}", base::dbg(text)); }

}  // namespace

base::Result<DeviceKind, std::string> device_kind_from_text(std::string_view text) {
  if (text.size() >= kChip.size() && text.starts_with(kChip)) {
    const std::optional<std::uint8_t> count = chip_count(text.substr(kChip.size()));
    if (!count) return base::unexpected(bad_format(text));
    return DeviceKind(MorvanthChip{*count});
  }
  base::Result<sprinter::Device, sprinter::DeviceParseError> device = sprinter::Device::parse(text);
  if (device) return DeviceKind(std::move(*device));
  switch (device.error()) {
    case sprinter::DeviceParseError::InvalidPeRange: return base::unexpected(std::string("Invalid pe range"));
    case sprinter::DeviceParseError::UnsupportedDevice:
      return base::unexpected(fmt::format("Unsupported device {:?}", base::dbg(text)));
    case sprinter::DeviceParseError::BadFormat: break;
  }
  return base::unexpected(bad_format(text));
}

}  // namespace generator
