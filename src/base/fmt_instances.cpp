// The formatting engine that base/fmt_instances.h declares, for Clang: Clang names the
// instance apart from GCC, which built the fmt library, so the library's cannot serve it.
#include "base/fmt_instances.h"

#if defined(__clang__) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
#include <fmt/format.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                               basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
