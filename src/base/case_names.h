// Case conversions of type names, and the names of plain and symbolic record twins.
// Words split at underscores and where a lower-case letter or digit meets an upper-case one.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string to_snake_case(std::string_view name);
std::string to_upper_camel_case(std::string_view name);

// Kernel records exist twice, with integer sizes and with symbolic sizes. Both render under
// the declared name passed through the case conversions; the symbolic one prefixed "sym_"
// first: "Padding" and "SymPadding".
std::string twin_record_name(std::string_view declared_name, bool symbolic);

}  // namespace base
