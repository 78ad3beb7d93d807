// Device::parse: device texts read in one pass over the text, without allocating.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sprinter/device/device.h"

namespace sprinter {

namespace {

// The UTF-8 forms of the white-space characters beyond ASCII: U+0085, U+00A0, U+1680, U+2000
// to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Tab, line feed, vertical tab, form feed, carriage return and space.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_ascii_byte(char c) { return static_cast<unsigned char>(c) < 0x80; }

enum class TextEnd { Front, Back };

// The bytes of the white-space character at that end of `text`, 0 for none.
size_t white_space_at(std::string_view text, TextEnd end) {
  if (text.empty()) return 0;
  const char edge = end == TextEnd::Front ? text.front() : text.back();
  if (is_ascii_byte(edge)) return is_ascii_space(edge) ? 1 : 0;
  for (const std::string_view space : kWideSpaces) {
    if (end == TextEnd::Front ? text.starts_with(space) : text.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (const size_t bytes = white_space_at(text, TextEnd::Front)) text.remove_prefix(bytes);
  while (const size_t bytes = white_space_at(text, TextEnd::Back)) text.remove_suffix(bytes);
  return text;
}

// One or more ASCII digits and nothing else, as a 32-bit value; a value beyond 32 bits counts
// as 4294967295.
std::optional<uint32_t> read_device_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr uint64_t kLimit = UINT32_MAX;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + static_cast<uint64_t>(c - '0'), kLimit);
  }
  return static_cast<uint32_t>(value);
}

uint8_t saturate_to_byte(uint32_t value) { return static_cast<uint8_t>(std::min<uint32_t>(value, 255)); }

base::Result<Device, DeviceParseError> bad_device_format() { return base::unexpected(DeviceParseError::BadFormat); }

// What follows "cpu": nothing, or ":" and the index.
base::Result<Device, DeviceParseError> parse_cpu_device(std::string_view rest) {
  if (rest.empty()) return Device(CpuDevice{});
  if (!rest.starts_with(':')) return bad_device_format();
  const std::optional<uint32_t> index = read_device_number(rest.substr(1));
  if (!index) return bad_device_format();
  return Device(CpuDevice{saturate_to_byte(*index), 0});
}

// What follows "npu": ":" and the chip, then nothing, ":*", ":<pe>" or ":<first>-<last>".
base::Result<Device, DeviceParseError> parse_npu_device(std::string_view rest) {
  if (!rest.starts_with(':')) return bad_device_format();
  rest.remove_prefix(1);
  const size_t colon = rest.find(':');
  const std::optional<uint32_t> chip = read_device_number(rest.substr(0, colon));
  if (!chip) return bad_device_format();
  const uint8_t chip_idx = saturate_to_byte(*chip);
  if (colon == std::string_view::npos) return Device(NpuDevice::whole_chip(chip_idx));
  const std::string_view pes = rest.substr(colon + 1);
  if (pes == "*") return Device(NpuDevice::whole_chip(chip_idx));
  const size_t dash = pes.find('-');
  const std::optional<uint32_t> first = read_device_number(pes.substr(0, dash));
  if (!first) return bad_device_format();
  if (dash == std::string_view::npos) return Device(NpuDevice::single(chip_idx, saturate_to_byte(*first)));
  const std::optional<uint32_t> last = read_device_number(pes.substr(dash + 1));
  if (!last) return bad_device_format();
  if (*last < *first) return base::unexpected(DeviceParseError::InvalidPeRange);
  return Device(NpuDevice{chip_idx, saturate_to_byte(*first), saturate_to_byte(*last)});
}

}  // namespace

base::Result<Device, DeviceParseError> Device::parse(std::string_view text) {
  text = trim_white_space(text);
  const size_t kind_end = static_cast<size_t>(
      std::find_if(text.begin(), text.end(), [](char c) { return c < 'a' || c > 'z'; }) - text.begin());
  const std::string_view kind = text.substr(0, kind_end);
  const std::string_view rest = text.substr(kind_end);
  if (kind == "cpu") return parse_cpu_device(rest);
  if (kind == "npu") return parse_npu_device(rest);
  if (kind.empty()) return bad_device_format();
  return base::unexpected(DeviceParseError::UnsupportedDevice);
}

}  // namespace sprinter
