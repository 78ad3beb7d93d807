// Reading configuration documents with yaml-cpp. yaml-cpp gives the node tree with every
// key of a mapping in document order (a key given twice appears twice); these helpers
// resolve plain scalars by the YAML core schema, read integers of a given width, and word
// their failures in one way: "invalid type: string \"abc\", expected u32".
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.h"
#include "base/reflect.h"
#include "base/result.h"
#include "npu-config/config.h"
#include "npu-config/yaml_read_error.h"

namespace npu_config {

struct YamlPair {
  YAML::Node key;
  YAML::Node value;
};
// The pairs of a mapping in document order.
using YamlPairs = std::vector<YamlPair>;

// The one document of `text`; no document, more than one, or text that is no YAML fails.
base::Result<YAML::Node, YamlReadError> parse_yaml_document(std::string_view text);

// The pairs of a mapping, as yaml-cpp holds them (duplicates included). `expected` names
// what a non-mapping should have been, e.g. "struct Config".
base::Result<YamlPairs, YamlReadError> mapping_pairs(const YAML::Node& node, std::string_view expected);

// The pairs of a mapping with text keys, each key once, in the order the keys first came; a
// key set again keeps its place and takes the later value. Keys are found through a hash
// table, so that a file of many keys reads in time linear in their number.
class TextKeyedPairs {
 public:
  void reserve(std::size_t count);
  // Sets the pair's value under its key text: in place when the key is there, else at the end.
  void set(std::string key, const YamlPair& pair);
  const YamlPair* find(std::string_view key) const;
  const YamlPairs& pairs() const { return pairs_; }

 private:
  YamlPairs pairs_;
  std::unordered_map<std::string, std::size_t, base::KeyedTextHash, std::equal_to<>> positions_;
};

// The pairs of a mapping with text keys; a key given twice keeps its later value at the place
// where it first occurred.
base::Result<TextKeyedPairs, YamlReadError> text_keyed_mapping(const YAML::Node& node);

// The key's text when it is a text (a plain or quoted scalar), else a failure naming what
// the key should have been.
base::Result<std::string, std::string> key_text(const YAML::Node& key, std::string_view expected);

// Messages without location: the caller prefixes the key and appends the place.
base::Result<uint64_t, std::string> read_yaml_unsigned(const YAML::Node& node, uint64_t max,
                                                       std::string_view type_name);
base::Result<ConfigVersion, std::string> read_yaml_version(const YAML::Node& node);

// " at line L column C" for a node that has a place, else empty.
std::string yaml_place(const YAML::Node& node);

// A configuration record from the pairs of a mapping, in order; a key given twice fails
// (config_yaml.cpp).
base::Result<Config, YamlReadError> read_config_pairs(const YamlPairs& pairs);

}  // namespace npu_config
