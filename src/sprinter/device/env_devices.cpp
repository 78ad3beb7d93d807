/*
 * Splits two environment variables at commas into device names, parses each name into an NpuDevice
 * and keeps the outcome for the whole process. A cursor walks each name once from left to right
 * without backtracking, and the first name refused turns the whole list into an error. Callers
 * share one cached result by reference, and the accessor for a single device panics on a cached
 * error.
 */
#include "sprinter/device/env_devices.h"

#include <cstdlib>
#include <string>

#include "base/debug.h"
#include "base/once_cell.h"
#include "base/utf8.h"

namespace sprinter {

namespace {

constexpr std::string_view kDefault = "npu0pe0-1";
constexpr uint8_t kMaxChip = 98;

class NameReader {
 public:
  explicit NameReader(std::string_view text) : text_(text) {}

  // The cursor moves only on a match. It never passes the end of the text, so substr cannot throw,
  // and a remainder that is too short just compares unequal.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // One or two decimal digits.
  std::optional<uint8_t> number() {
    if (!digit()) return std::nullopt;
    uint8_t value = static_cast<uint8_t>(text_[at_++] - '0');
    // Two digits give at most 99, which fits uint8_t. A third digit is left for the next step to
    // refuse: "npu100pe0" reads chip 10, then finds "0pe0" where "pe" is due.
    if (digit()) value = static_cast<uint8_t>(value * 10 + (text_[at_++] - '0'));
    return value;
  }
  bool done() const { return at_ == text_.size(); }

 private:
  bool digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

std::optional<NpuDevice> parse_env_device_name(std::string_view name) {
  NameReader reader(name);
  if (!reader.literal("npu")) return std::nullopt;
  const std::optional<uint8_t> chip = reader.number();
  if (!chip || !reader.literal("pe")) return std::nullopt;
  const std::optional<uint8_t> first = reader.number();
  if (!first) return std::nullopt;
  std::optional<uint8_t> last = first;
  if (!reader.done()) {
    if (!reader.literal("-")) return std::nullopt;
    last = reader.number();
    if (!last || !reader.done() || *last < *first) return std::nullopt;
  }
  // Checking the last core covers the first, which is not above it by now.
  if (*chip > kMaxChip || *last >= NpuDevice::kCoresPerChip) return std::nullopt;
  return NpuDevice{*chip, *first, *last};
}

base::Result<std::vector<NpuDevice>, NpuError> devices_from_env() {
  std::vector<std::string> names;
  for (const char* variable : {"VELMORA_DEVICES", "NPU_DEVNAME"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || !base::is_valid_utf8(value)) continue;
    const std::string_view text(value);
    for (size_t start = 0;;) {
      const size_t comma = text.find(',', start);
      // For the final name comma is npos, and substr clips the huge count to the end of the text.
      // A trailing comma yields an empty name, which fails to parse.
      names.emplace_back(text.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (names.empty()) names.emplace_back(kDefault);
  std::vector<NpuDevice> devices;
  for (const std::string& name : names) {
    const std::optional<NpuDevice> device = parse_env_device_name(name);
    if (!device) return base::unexpected(NpuError(npu_error::InvalidDeviceEnv{name}));
    devices.push_back(*device);
  }
  return devices;
}

const base::Result<std::vector<NpuDevice>, NpuError>& env_devices() {
  static constinit base::OnceCell<base::Result<std::vector<NpuDevice>, NpuError>> cell;
  return cell.get_or_init(devices_from_env);
}

NpuDevice first_npu_device() {
  const base::Result<std::vector<NpuDevice>, NpuError>& devices = env_devices();
  if (!devices) base::panic(fmt::format("Failed to enumerate NPU devices: {:?}", base::dbg(devices.error())));
  // A successful list has at least one device, because the default name fills an empty one.
  return devices->front();
}

}  // namespace sprinter
