// fmt's formatting engine for char (the walk of a format string over its arguments, with the
// writers of every built-in type) is compiled once, into the fmt library. fmt 9 declares that
// instance only for its own sources, so every unit that formats would compile the engine
// again; this declaration, given to every unit of the project by the build, takes the
// library's (under Clang, base's: fmt_instances.cpp). Later fmt versions declare it themselves.
#pragma once

#include <fmt/core.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
