// UTF-8 validity of outside text (file contents, environment values).
#pragma once

#include <string_view>

namespace npu_config {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace npu_config
