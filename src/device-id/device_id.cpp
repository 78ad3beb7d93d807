#include "device-id/device_id.h"

#include "base/debug.h"

#include <array>

namespace device_id {

namespace {

constexpr std::array<std::string_view, 6> kMessages = {
    "invalid pe_id and pe_id_end",
    "invalid pe count, must be power of 2",
    "invalid PE fusion",
    "invalid npu filename format",
    "too many devices",
    "invalid device ID",
};

}  // namespace

std::string_view message(DeviceIdError error) { return kMessages.at(static_cast<size_t>(error)); }

fmt::appender format_display(fmt::appender out, DeviceIdError error) {
  return fmt::format_to(out, "{}", message(error));
}

base::Result<void, DeviceIdError> check_pe_fusion(uint8_t pe_id, uint8_t pe_id_end) {
  if (pe_id_end < pe_id) return base::unexpected(DeviceIdError::InvalidPeIdPeIdEnd);
  // The count in 8 bits: the full range 0-255 counts as 0, which is no power of two.
  const auto last_offset = static_cast<uint8_t>(pe_id_end - pe_id);
  const auto count = static_cast<uint8_t>(last_offset + 1);
  if ((count ^ last_offset) <= last_offset) return base::unexpected(DeviceIdError::InvalidPeCount);
  const bool fits =
      count == 1 || (count == 2 && pe_id % 2 == 0 && pe_id <= 6) || (count == 4 && (pe_id == 0 || pe_id == 4));
  if (!fits) return base::unexpected(DeviceIdError::InvalidFusion);
  return {};
}

base::Result<DeviceId, DeviceIdError> DeviceId::make(uint8_t chip_id, uint8_t pe_id, uint8_t pe_id_end) {
  if (auto fusion = check_pe_fusion(pe_id, pe_id_end); !fusion) return base::unexpected(fusion.error());
  return DeviceId{chip_id, pe_id, pe_id_end};
}

base::Result<DeviceId, DeviceIdError> DeviceId::parse(std::string_view name) {
  // Every expected character is ASCII, so comparing bytes equals comparing characters: the
  // first byte of a multi-byte character never matches.
  size_t at = 0;
  const auto literal = [&](std::string_view text) {
    if (name.substr(at, text.size()) != text) return false;
    at += text.size();
    return true;
  };
  const auto digit = [&](uint8_t& out) {
    if (at >= name.size() || name[at] < '0' || name[at] > '9') return false;
    out = static_cast<uint8_t>(name[at++] - '0');
    return true;
  };
  DeviceId id;
  if (!literal("npu") || !digit(id.chip_id) || !literal("pe") || !digit(id.pe_id)) {
    return base::unexpected(DeviceIdError::InvalidNpuFilenameFormat);
  }
  id.pe_id_end = id.pe_id;
  if (literal("-") && !digit(id.pe_id_end)) return base::unexpected(DeviceIdError::InvalidNpuFilenameFormat);
  return make(id.chip_id, id.pe_id, id.pe_id_end);
}

std::string DeviceId::to_name() const { return fmt::format("{}", *this); }

fmt::appender format_display(fmt::appender out, const DeviceId& id) {
  out = fmt::format_to(out, "npu{}pe{}", id.chip_id, id.pe_id);
  if (id.pe_id_end != id.pe_id) out = fmt::format_to(out, "-{}", id.pe_id_end);
  return out;
}

}  // namespace device_id
