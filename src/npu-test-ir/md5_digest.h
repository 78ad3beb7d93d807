// The MD5 digest of bytes as 32 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace npu_test_ir {

std::string md5_hex(std::span<const uint8_t> bytes);

}  // namespace npu_test_ir
