// Serialised IR files for the loader's tests, written field by field: every integer u64
// little-endian, as the envelope stores it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu-ir-common/buffer/ir_buffer.h"

namespace npu_ir::testing {

inline constexpr std::string_view kEndOfFile = "io error: unexpected end of file";

struct FileBytes {
  std::vector<uint8_t> bytes;

  FileBytes& integer(uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
    return *this;
  }
  FileBytes& text(std::string_view data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  FileBytes& document(std::string_view json) { return integer(json.size()).text(json); }
  FileBytes& buffer(uint64_t index, std::string_view data) { return integer(index).integer(data.size()).text(data); }
  // A map without buffers or nested entries.
  FileBytes& empty_map() { return integer(0).integer(0); }
  npu_ir_common::IrBuffer file() const { return npu_ir_common::IrBuffer::from_slice(std::span<const uint8_t>(bytes)); }
};

// The buffer's bytes as text.
inline std::string buffer_text(const npu_ir_common::IrBuffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.as_slice().data()), buffer.as_slice().size()};
}

}  // namespace npu_ir::testing
