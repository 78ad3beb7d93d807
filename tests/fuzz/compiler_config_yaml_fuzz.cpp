// The compiler configuration's YAML reader and writer (config_yaml.h) over any UTF-8 text (the
// callers' texts are Python strings and files read as UTF-8) without a NUL character, which
// YAML cannot hold as it is and on which the YAML library guesses UTF-16 or UTF-32 (its text
// then comes out as no UTF-8): reading
// throws only YAML::Exception (which the callers turn into their errors), and the text written
// for a configuration reads back as the same configuration: writing what it reads gives the
// same text again. No crash, no undefined behaviour, no unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/utf8.h"
#include "compiler/config_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!base::is_valid_utf8(text) || text.find('\0') != std::string::npos) return 0;
  YAML::Node config;
  try {
    config = compiler::load_config_text(text);
  } catch (const YAML::Exception&) {
    return 0;
  }
  auto written = compiler::config_yaml_text(config);
  if (!written) return 0;
  YAML::Node again;
  try {
    again = compiler::load_config_text(*written);
  } catch (const YAML::Exception& error) {
    std::fprintf(stderr, "the written configuration does not read:\n%s\n%s\n", written->c_str(), error.what());
    __builtin_trap();
  }
  auto rewritten = compiler::config_yaml_text(again);
  if (!rewritten || *rewritten != *written) {
    std::fprintf(stderr, "the written configuration reads back differently:\n%s\n---\n%s\n", written->c_str(),
                 rewritten ? rewritten->c_str() : rewritten.error().c_str());
    __builtin_trap();
  }
  return 0;
}
