// Device::parse: a device text read once from front to back, without allocating.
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

// Reads a device text from its front.
class DeviceTextReader {
 public:
  explicit DeviceTextReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return at_ == end_; }

  // Takes `c` when it comes next.
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // The run of ASCII lower-case letters that comes next, maybe empty.
  std::string_view letters() {
    const char* from = at_;
    while (at_ != end_ && *at_ >= 'a' && *at_ <= 'z') ++at_;
    return {from, static_cast<size_t>(at_ - from)};
  }

  // The run of one or more ASCII digits that comes next, as a 32-bit value; a value beyond 32
  // bits counts as 4294967295.
  std::optional<uint32_t> number() {
    constexpr uint64_t kLimit = UINT32_MAX;
    const char* from = at_;
    uint64_t value = 0;
    for (; at_ != end_ && *at_ >= '0' && *at_ <= '9'; ++at_) {
      value = std::min(value * 10 + static_cast<uint64_t>(*at_ - '0'), kLimit);
    }
    if (at_ == from) return std::nullopt;
    return static_cast<uint32_t>(value);
  }

 private:
  const char* at_;
  const char* end_;
};

uint8_t saturate_to_byte(uint32_t value) { return static_cast<uint8_t>(std::min<uint32_t>(value, 255)); }

base::Result<Device, DeviceParseError> bad_device_format() { return base::unexpected(DeviceParseError::BadFormat); }

// What follows "cpu": nothing, or ":" and the index.
base::Result<Device, DeviceParseError> read_cpu_device(DeviceTextReader& reader) {
  if (reader.at_end()) return Device(CpuDevice{});
  if (!reader.take(':')) return bad_device_format();
  const std::optional<uint32_t> index = reader.number();
  if (!index || !reader.at_end()) return bad_device_format();
  return Device(CpuDevice{saturate_to_byte(*index), 0});
}

// What follows "npu": ":" and the chip, then nothing, ":*", ":<pe>" or ":<first>-<last>".
base::Result<Device, DeviceParseError> read_npu_device(DeviceTextReader& reader) {
  if (!reader.take(':')) return bad_device_format();
  const std::optional<uint32_t> chip = reader.number();
  if (!chip) return bad_device_format();
  const uint8_t chip_idx = saturate_to_byte(*chip);
  if (reader.at_end()) return Device(NpuDevice::whole_chip(chip_idx));
  if (!reader.take(':')) return bad_device_format();
  if (reader.take('*')) return reader.at_end() ? Device(NpuDevice::whole_chip(chip_idx)) : bad_device_format();
  const std::optional<uint32_t> first = reader.number();
  if (!first) return bad_device_format();
  if (reader.at_end()) return Device(NpuDevice::single(chip_idx, saturate_to_byte(*first)));
  if (!reader.take('-')) return bad_device_format();
  const std::optional<uint32_t> last = reader.number();
  if (!last || !reader.at_end()) return bad_device_format();
  if (*last < *first) return base::unexpected(DeviceParseError::InvalidPeRange);
  return Device(NpuDevice{chip_idx, saturate_to_byte(*first), saturate_to_byte(*last)});
}

}  // namespace

base::Result<Device, DeviceParseError> Device::parse(std::string_view text) {
  DeviceTextReader reader(trim_white_space(text));
  const std::string_view kind = reader.letters();
  if (kind == "cpu") return read_cpu_device(reader);
  if (kind == "npu") return read_npu_device(reader);
  if (kind.empty()) return bad_device_format();
  return base::unexpected(DeviceParseError::UnsupportedDevice);
}

}  // namespace sprinter
