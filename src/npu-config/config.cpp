#include "npu-config/config.h"

#include <fmt/format.h>

#include <variant>

#include "base/debug.h"
#include "npu-config/config_fields.h"

namespace npu_config {

std::string version_text(const ConfigVersion& version) {
  return fmt::format("{}.{}.{}", version[0], version[1], version[2]);
}

bool debug_fmt(base::DebugWriter& writer, const Config& config) {
  base::RecordBuilder record = writer.record("Config");
  for (const ConfigField& field : kConfigFields) {
    std::visit(
        [&](auto member) {
          record.field(field.name, [&](base::DebugWriter& w) { return base::render_debug(w, config.*member); });
        },
        field.member);
  }
  return record.finish();
}

}  // namespace npu_config
