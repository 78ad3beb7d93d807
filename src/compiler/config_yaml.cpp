#include "compiler/config_yaml.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <unordered_set>
#include <vector>

namespace compiler {

namespace {

// yaml-cpp gives a node no identity of its own; the address of its scalar text, which every
// handle of one node (an alias among them) shares, serves as one.
const void* node_identity(const YAML::Node& node) { return &node.Scalar(); }

// Sets block style on every collection, each shared one once, and refuses a
// collection met again while it is still being walked (a value inside itself).
class BlockStyling {
 public:
  base::Result<void, std::string> walk(YAML::Node node, std::size_t depth) {
    if (!node.IsMap() && !node.IsSequence()) return {};
    const void* identity = node_identity(node);
    if (open_.contains(identity)) {
      return base::unexpected(fmt::format("the configuration contains itself at {}", path_text()));
    }
    if (!styled_.insert(identity).second) return {};
    if (depth > kMaxConfigDepth) {
      return base::unexpected(
          fmt::format("the configuration nests deeper than {} levels at {}", kMaxConfigDepth, path_text()));
    }
    node.SetStyle(YAML::EmitterStyle::Block);
    open_.insert(identity);
    std::size_t position = 0;
    for (auto entry : node) {
      path_.push_back(node.IsMap() ? key_part(entry.first) : fmt::format("[{}]", position++));
      VL_TRY(walk(node.IsMap() ? entry.second : entry, depth + 1));
      path_.pop_back();
    }
    open_.erase(identity);
    return {};
  }

 private:
  static std::string key_part(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : "<key>"; }

  std::string path_text() const {
    std::string text;
    for (const std::string& part : path_) {
      if (!text.empty() && !part.starts_with('[')) text += '.';
      text += part;
    }
    return text;
  }

  std::unordered_set<const void*> open_;
  std::unordered_set<const void*> styled_;
  std::vector<std::string> path_;
};

}  // namespace

base::Result<std::string, std::string> config_yaml_text(const YAML::Node& config) {
  YAML::Node document = YAML::Clone(config);
  VL_TRY(BlockStyling().walk(document, 1));
  YAML::Emitter emitter;
  emitter.SetNullFormat(YAML::LowerNull);
  emitter << document;
  if (!emitter.good()) return base::unexpected(emitter.GetLastError());
  return std::string(emitter.c_str()) + "\n";
}

}  // namespace compiler
