#include "npu-ir/loader/envelope.h"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "base/json_parse.h"

namespace npu_ir {
namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;

// The fewest bytes that a buffer entry (index, length), a nested entry (key, count) and a map
// (two empty counts) each take: a count larger than the remaining bytes allow cannot be met.
constexpr uint64_t kSmallestItemBytes = 16;
// A declared count reserves room for at most this many entries (maps of one nested entry)
// before they have been read.
constexpr uint64_t kMaxReservedEntries = 32768;
constexpr uint64_t kMaxReservedMaps = 16384;

base::Report end_of_file() { return base::Report("io error: unexpected end of file"); }

class EnvelopeReader {
 public:
  explicit EnvelopeReader(const IrBuffer& file) : file_(file), bytes_(file.as_slice()) {}

  uint64_t remaining() const { return bytes_.size() - position_; }

  base::Result<uint64_t, base::Report> integer() {
    static_assert(std::endian::native == std::endian::little, "integers are read little-endian");
    if (remaining() < sizeof(uint64_t)) return base::unexpected(end_of_file());
    uint64_t value = 0;
    std::memcpy(&value, bytes_.data() + position_, sizeof value);
    position_ += sizeof value;
    return value;
  }

  // A count of items that take at least kSmallestItemBytes each.
  base::Result<uint64_t, base::Report> count() {
    const uint64_t value = VL_TRY(integer());
    if (value > remaining() / kSmallestItemBytes) return base::unexpected(end_of_file());
    return value;
  }

  // The offset of the next `length` bytes, which are passed over.
  base::Result<uint64_t, base::Report> skip(uint64_t length) {
    if (length > remaining()) return base::unexpected(end_of_file());
    const uint64_t start = position_;
    position_ += length;
    return start;
  }

  base::Result<std::string_view, base::Report> document() {
    const uint64_t length = VL_TRY(integer());
    const uint64_t start = VL_TRY(skip(length));
    return std::string_view(reinterpret_cast<const char*>(bytes_.data() + start), length);
  }

  // One map `depth` maps deep (the top map is 1 deep) with everything nested in it.
  base::Result<NestedBufferMap, base::Report> map(std::size_t depth) {
    if (depth > kMaxBufferMapDepth)
      return base::unexpected(base::Report(fmt::format("buffer maps nest deeper than {}", kMaxBufferMapDepth)));
    NestedBufferMap result;
    const uint64_t buffer_count = VL_TRY(count());
    result.buffers.reserve(std::min(buffer_count, kMaxReservedEntries));
    for (uint64_t i = 0; i < buffer_count; ++i) {
      const TensorIndex index{VL_TRY(integer())};
      const uint64_t length = VL_TRY(integer());
      const uint64_t start = VL_TRY(skip(length));
      result.buffers.insert_or_assign(index, VL_TRY(file_.slice(start, length)));
    }
    const uint64_t nested_count = VL_TRY(count());
    result.nested.reserve(std::min(nested_count, kMaxReservedEntries));
    for (uint64_t i = 0; i < nested_count; ++i) {
      const OperatorIndex key{VL_TRY(integer())};
      const uint64_t map_count = VL_TRY(count());
      std::vector<NestedBufferMap> maps;
      maps.reserve(std::min(map_count, kMaxReservedMaps));
      for (uint64_t j = 0; j < map_count; ++j) maps.push_back(VL_TRY(map(depth + 1)));
      result.nested.insert_or_assign(key, std::move(maps));
    }
    return result;
  }

 private:
  const IrBuffer& file_;
  std::span<const uint8_t> bytes_;
  uint64_t position_ = 0;
};

}  // namespace

bool begins_as_envelope(std::span<const uint8_t> bytes) {
  if (bytes.size() <= sizeof(uint64_t)) return true;
  uint64_t length = 0;
  std::memcpy(&length, bytes.data(), sizeof length);
  const bool framed = length <= bytes.size() - sizeof(uint64_t);
  for (const uint8_t byte : bytes.subspan(sizeof(uint64_t), framed ? length : bytes.size() - sizeof(uint64_t))) {
    if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') continue;
    if (byte == '{') return true;
    return framed && std::string_view("[\"-0123456789ntf").find(static_cast<char>(byte)) != std::string_view::npos;
  }
  return framed;
}

base::Result<Envelope, base::Report> decode_envelope(const IrBuffer& file) {
  EnvelopeReader reader(file);
  const std::string_view text = VL_TRY(reader.document());
  NestedBufferMap buffer_map = VL_TRY(reader.map(1));
  auto document = base::json::parse(text);
  if (!document.has_value()) return base::unexpected(base::Report(base::json::to_string(document.error())));
  return Envelope{std::move(*document), std::move(buffer_map)};
}

}  // namespace npu_ir
