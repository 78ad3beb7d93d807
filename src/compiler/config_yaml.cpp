#include "compiler/config_yaml.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <ostream>
#include <streambuf>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace compiler {

namespace {

constexpr std::string_view kAbandonedText = "the caller stopped waiting";

// What the emitter writes, gathered into a text: each time 64 KiB have been written the caller
// is asked whether it still waits, and when it does not the write throws, which ends the
// emission (the stream passes the exception on).
class AbandonableTextBuffer final : public std::streambuf {
 public:
  struct Abandoned {};

  explicit AbandonableTextBuffer(const std::function<bool()>& abandoned) : abandoned_(abandoned) {
    chunk_.resize(kChunkBytes);
    setp(chunk_.data(), chunk_.data() + chunk_.size());
  }

  std::string take() {
    flush_chunk();
    return std::move(text_);
  }

 protected:
  int_type overflow(int_type c) override {
    flush_chunk();
    if (abandoned_ && abandoned_()) throw Abandoned{};
    if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

  void flush_chunk() {
    text_.append(pbase(), pptr());
    setp(chunk_.data(), chunk_.data() + chunk_.size());
  }

  const std::function<bool()>& abandoned_;
  std::string chunk_;
  std::string text_;
};

// yaml-cpp gives a node no identity of its own; the address of its scalar text, which every
// handle of one node (an alias among them) shares, serves as one.
const void* node_identity(const YAML::Node& node) { return &node.Scalar(); }

// Sets block style on every collection, each shared one once, and refuses a
// collection met again while it is still being walked (a value inside itself).
class BlockStyling {
 public:
  explicit BlockStyling(const std::function<bool()>& abandoned) : abandoned_(abandoned) {}

  base::Result<void, std::string> walk(YAML::Node node, std::size_t depth) {
    if (abandoned_ && abandoned_()) return base::unexpected(std::string(kAbandonedText));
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

  const std::function<bool()>& abandoned_;
  std::unordered_set<const void*> open_;
  std::unordered_set<const void*> styled_;
  std::vector<std::string> path_;
};

}  // namespace

base::Result<std::string, std::string> config_yaml_text(const YAML::Node& config,
                                                        const std::function<bool()>& abandoned) {
  YAML::Node document = YAML::Clone(config);
  VL_TRY(BlockStyling(abandoned).walk(document, 1));
  AbandonableTextBuffer buffer(abandoned);
  std::ostream stream(&buffer);
  stream.exceptions(std::ios::badbit);
  YAML::Emitter emitter(stream);
  emitter.SetNullFormat(YAML::LowerNull);
  try {
    emitter << document;
  } catch (const AbandonableTextBuffer::Abandoned&) {
    return base::unexpected(std::string(kAbandonedText));
  }
  if (!emitter.good()) return base::unexpected(emitter.GetLastError());
  return buffer.take() + "\n";
}

}  // namespace compiler
