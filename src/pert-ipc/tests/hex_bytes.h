// Test support: messages written as hexadecimal byte texts, "00 0d 00".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pert_ipc::testing {

// Splits at whitespace, so double spaces may group the fields of a message. Text that is not
// hexadecimal makes std::stoul throw.
inline std::vector<uint8_t> from_hex(std::string_view text) {
  std::vector<uint8_t> bytes;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return bytes;
}

// Puts single spaces between bytes and none at the end, so byte n starts at character 3 * n.
inline std::string to_hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (const uint8_t byte : bytes) text += fmt::format("{}{:02x}", text.empty() ? "" : " ", byte);
  return text;
}

}  // namespace pert_ipc::testing
