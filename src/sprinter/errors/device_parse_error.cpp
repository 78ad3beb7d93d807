#include "sprinter/errors/device_parse_error.h"

namespace sprinter {

fmt::appender format_display(fmt::appender out, DeviceParseError error) {
  static constexpr std::string_view kTexts[] = {"Bad textual device format", "Invalid pe range",
                                                "Unsupported device, possibly parsable with feature flags"};
  return fmt::format_to(out, "{}", kTexts[static_cast<uint8_t>(error)]);
}

}  // namespace sprinter
