/*
 * Turns a file path or a built-in lookup name into a Config. Config::load tries its text as a path
 * first and goes on to from_npu_id only when that returns an error. A file becomes text-keyed
 * pairs, gains an assumed version and valid length, passes the version check, and is laid over the
 * pairs of the written default record before read_config_pairs builds the result. Built-in
 * documents are parsed on first request and kept in static cells, which from_npu_id points into.
 */
#include "npu-config/config_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/debug.h"
#include "base/once_cell.h"
#include "base/panic.h"
#include "base/text_file.h"
#include "npu-config/builtin_documents.h"
#include "npu-config/config_yaml.h"
#include "npu-config/internal/yaml_read.h"

namespace npu_config {

namespace {

constinit std::array<base::OnceCell<Config>, kBuiltinDocumentCount> g_builtin_records;

const Config& builtin_record(size_t index) {
  // A built-in document is read directly, with no defaults laid under it, so it must hold every
  // required key; one that cannot be read panics.
  return g_builtin_records[index].get_or_init([index] {
    const BuiltinDocument& document = builtin_documents()[index];
    auto config = read_config_yaml(document.text);
    if (!config) base::panic(fmt::format("fail to embed {}: {}", document.document_name, config.error().message));
    return *std::move(config);
  });
}

// The text lower-cased as Unicode does it, when the result is ASCII; the lookup names are
// ASCII. Among non-ASCII characters only the Kelvin sign lower-cases into ASCII ("k").
std::optional<std::string> ascii_lowercase(std::string_view text) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string lower;
  lower.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (text.substr(i).starts_with(kKelvinSign)) {
      lower += 'k';
      // The sign takes three bytes: two are skipped here and the third by the loop's own
      // increment.
      i += kKelvinSign.size() - 1;
    } else {
      return std::nullopt;
    }
  }
  return lower;
}

base::Result<std::string, base::Report> read_text_file(std::string_view path) {
  base::Result<std::string, base::IoError> text = base::read_utf8_file(path);
  if (!text) return base::unexpected(base::Report(text.error().message()));
  return *std::move(text);
}

// Turns the YAML error into a Report so that VL_TRY can pass it on from load_file.
template <class T>
base::Result<T, base::Report> reported(base::Result<T, YamlReadError>&& result) {
  if (result) return *std::move(result);
  return base::unexpected(base::Report(std::move(result).error()));
}

YAML::Node version_node(const ConfigVersion& version) {
  YAML::Node node(YAML::NodeType::Sequence);
  for (const uint32_t part : version) node.push_back(part);
  return node;
}

base::Result<TextKeyedPairs, YamlReadError> default_document_pairs() {
  // Writing the default record out and parsing it again gives it the same pair form as a file, so
  // the two can be merged by key.
  const YAML::Node document = VL_TRY(parse_yaml_document(write_config_yaml(*Config::from_npu_id(kDefaultNpuId))));
  return text_keyed_mapping(document);
}

// The file's keys laid over the written form of the default document.
base::Result<Config, base::Report> load_file(std::string_view path) {
  const std::string text = VL_TRY(read_text_file(path));
  auto parse = [&]() -> base::Result<TextKeyedPairs, YamlReadError> {
    return text_keyed_mapping(VL_TRY(parse_yaml_document(text)));
  };
  TextKeyedPairs file = VL_TRY(reported(parse()));
  // Filled in before the lookup below, which therefore cannot yield null.
  if (file.find("version") == nullptr) file.set("version", {YAML::Node("version"), version_node(kAssumedFileVersion)});
  const YamlPair& version_pair = *file.find("version");
  auto version = read_yaml_version(version_pair.value);
  if (!version) {
    return base::unexpected(
        base::Report(fmt::format("version: {}{}", version.error(), yaml_place(version_pair.value))));
  }
  // Has to happen before the merge; otherwise an absent key would take the default document's
  // value instead of the assumed 184.
  if (file.find("valid_length") == nullptr) {
    file.set("valid_length", {YAML::Node("valid_length"), YAML::Node(kAssumedFileValidLength)});
  }
  // An incompatible version panics here, so Config::load does not go on to try the text as a
  // built-in name.
  check_config_version(*version);

  TextKeyedPairs merged = VL_TRY(reported(default_document_pairs()));
  merged.reserve(merged.pairs().size() + file.pairs().size());
  // The defaults bring all the fields, so a file may leave out even required ones. A file's key
  // replaces the default value in place; an unknown key lands at the end and is skipped by the
  // reader.
  for (const YamlPair& pair : file.pairs()) merged.set(pair.key.Scalar(), pair);
  return reported(read_config_pairs(merged.pairs()));
}

}  // namespace

base::Result<Config, base::Report> Config::load(std::string_view text) {
  auto from_file = load_file(text);
  if (from_file) return *std::move(from_file);
  base::Report report = std::move(from_file).error();
  report.context(std::string(text)).context("cannot load config from a file.");
  // The file's report is held back until the name lookup has failed too, so the final error tells
  // of both attempts.
  if (const Config* builtin = from_npu_id(text)) return *builtin;
  return base::unexpected(std::move(report).context("cannot load config by npu id."));
}

const Config* Config::from_npu_id(std::string_view npu_id) {
  const std::optional<std::string> name = ascii_lowercase(npu_id);
  if (!name) return nullptr;
  const auto documents = builtin_documents();
  for (size_t i = 0; i < documents.size(); ++i) {
    // Only the argument is lower-cased, so a document matches only if its npu_id is stored in
    // lower case.
    if (documents[i].npu_id == *name) return &builtin_record(i);
  }
  return nullptr;
}

void check_config_version(const ConfigVersion& version) {
  const std::string message =
      fmt::format("The given configuration file (w/ version {}) is not compatible with the current version({}).",
                  version_text(version), version_text(kCurrentConfigVersion));
  const std::string major = std::to_string(version[0]);
  const std::string current_major = std::to_string(kCurrentConfigVersion[0]);
  // Against 1.0.0, version 1.0.7 passes, 2.0.0 stops here with both majors shown, and 1.1.0 stops
  // at the minor check below.
  if (major != current_major) {
    base::panic_assert_eq_failed(base::debug_string(major), base::debug_string(current_major), message);
  }
  if (version[1] != kCurrentConfigVersion[1]) base::panic(message);
}

}  // namespace npu_config
