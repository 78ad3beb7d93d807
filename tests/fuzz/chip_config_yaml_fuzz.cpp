// The chip configuration's YAML readers over any text: read_config_yaml on the text itself,
// whose record written back (write_config_yaml) must read as the same record, and Config::load
// on a file holding it (laid over the default document), as a configuration file is loaded.
// No crash, no undefined behaviour, an error for what they refuse; the one stop the loader
// is meant to make is a file of another format version (check_config_version).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/panic.h"
#include "npu-config/config.h"
#include "npu-config/config_yaml.h"

namespace {

const std::string& file_path() {
  static const std::string path = fmt::format("/tmp/chip-config-fuzz-{}.yaml", ::getpid());
  return path;
}

bool is_version_stop(std::string_view message) {
  return message.find("is not compatible with the current version") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = npu_config::read_config_yaml(text);
  if (config) {
    const std::string written = npu_config::write_config_yaml(*config);
    auto again = npu_config::read_config_yaml(written);
    if (!again || !(*again == *config)) {
      std::fprintf(stderr, "the written configuration reads back %s:\n%s\n", again ? "differently" : "as an error",
                   written.c_str());
      __builtin_trap();
    }
  } else {
    (void)fmt::format("{}", config.error());
  }

  {
    std::ofstream file(file_path(), std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  try {
    auto loaded = npu_config::Config::load(file_path());
    if (!loaded) (void)fmt::format("{}", loaded.error());
  } catch (const base::Panic& stop) {
    if (!is_version_stop(stop.what())) throw;
  }
  return 0;
}
