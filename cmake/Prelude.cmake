# Precompiled headers of both trees: the prelude of standard, fmt and Boost headers that most
# units include, parsed once per tree instead of once per unit, and the compiler cache's view
# of a precompiled header.

# The header check takes it too: it then proves that each header includes the project headers
# it needs (none is in the prelude but the one every unit is given) and compiles alone.
#
# The prelude's headers. fmt_instances.h comes first: the build gives it to every unit
# (CMakeLists.txt), and under GCC a precompiled header is used only when it is the first
# include, so the targets that take the prelude get it through the prelude instead.
set(VL_PRELUDE_HEADERS
  [["base/fmt_instances.h"]]
  <algorithm> <array> <atomic> <bit> <chrono> <compare> <concepts> <cstddef> <cstdint> <cstring>
  <filesystem> <functional> <iterator> <limits> <map> <memory> <mutex> <optional> <ranges> <span>
  <string> <string_view> <tuple> <type_traits> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <fmt/ranges.h> <boost/container/small_vector.hpp> <boost/mp11/algorithm.hpp>
  <boost/asio/any_io_executor.hpp>)

# The compiler cache and a precompiled header. The header records the absolute paths of its
# inputs, so its bytes differ between two clones of one revision, and a cache that hashed it
# would serve no unit that takes it in a fresh clone. The cache hashes a checksum file beside it
# instead (CCACHE_PCH_EXTSUM in scripts/env.sh): the SHA-256 of the header's preprocessed text,
# made by a preprocess-only unit with the precompiled header's own options, so it changes
# exactly when the header's content does. Clang's units take the header by -include-pch, a
# path the cache makes relative to the tree, where CMake's -Xclang form stays absolute.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include-pch <PCH_FILE>)
  set(vl_pch_suffix .pch)
else()
  set(vl_pch_suffix .gch)
endif()

# vl_add_pch_checksum(<target with a precompiled header> <libraries it links>...)
# Adds the target <target>_sum, which writes the checksum beside the target's header.
function(vl_add_pch_checksum pch_target)
  set(pch_dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${pch_target}.dir)
  set(pch ${pch_dir}/cmake_pch.hxx${vl_pch_suffix})
  set(text_unit ${CMAKE_CURRENT_BINARY_DIR}/${pch_target}_text.cpp)
  file(CONFIGURE OUTPUT ${text_unit} CONTENT "#include \"${pch_dir}/cmake_pch.hxx\"\n")
  add_library(${pch_target}_text OBJECT ${text_unit})
  target_include_directories(${pch_target}_text PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${pch_target}_text PRIVATE ${ARGN})
  target_compile_options(${pch_target}_text PRIVATE -E -P)
  set_target_properties(${pch_target}_text PROPERTIES UNITY_BUILD OFF)
  add_custom_command(
    OUTPUT ${pch}.sum
    COMMAND ${CMAKE_COMMAND} -DTEXT=$<TARGET_OBJECTS:${pch_target}_text>
            -DSUM=${pch}.sum -P ${PROJECT_SOURCE_DIR}/cmake/pch-checksum.cmake
    DEPENDS $<TARGET_OBJECTS:${pch_target}_text> ${pch} ${PROJECT_SOURCE_DIR}/cmake/pch-checksum.cmake
    COMMENT "Checksum of ${pch_target}'s precompiled header")
  add_custom_target(${pch_target}_sum DEPENDS ${pch}.sum)
endfunction()

# vl_use_pch(<target> <target with a precompiled header>)
# The target's units take the other target's precompiled header (the same compile options,
# built once), its checksum made first.
function(vl_use_pch target pch_target)
  target_precompile_headers(${target} REUSE_FROM ${pch_target})
  add_dependencies(${target} ${pch_target}_sum)
  get_target_property(takes_prelude ${pch_target} VL_TAKES_PRELUDE)
  if(takes_prelude)
    set_property(TARGET ${target} PROPERTY VL_TAKES_PRELUDE ON)
  endif()
endfunction()

# vl_compile_without_prelude(<source>...)
# Sources of a target that takes the prelude whose own options its precompiled header does not
# serve (Clang refuses one made under other floating-point options, GCC ignores it): they
# compile without it, given fmt_instances.h as every other unit is.
function(vl_compile_without_prelude)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -include ${VL_FMT_INSTANCES})
endfunction()

# vl_add_prelude_pch(<name> <LIBRARY|EXECUTABLE>)
# A target that only builds the prelude, with the code generation options of libraries
# (position-independent code) or of executables (position-independent executables): a
# precompiled header serves only units of the same options.
function(vl_add_prelude_pch name kind)
  set(unit ${PROJECT_BINARY_DIR}/${name}.cpp)
  if(kind STREQUAL "EXECUTABLE")
    file(CONFIGURE OUTPUT ${unit} CONTENT "int main() { return 0; }\n")
    add_executable(${name} ${unit})
  else()
    file(CONFIGURE OUTPUT ${unit} CONTENT "// the prelude's unit\n")
    add_library(${name} OBJECT ${unit})
  endif()
  # What base gives its users, without base, whose units take the prelude themselves.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE Boost::headers fmt::fmt)
  target_precompile_headers(${name} PRIVATE ${VL_PRELUDE_HEADERS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF VL_TAKES_PRELUDE ON)
  vl_add_pch_checksum(${name} Boost::headers fmt::fmt)
endfunction()

# The prelude of the libraries, the header checks and the extension module.
vl_add_prelude_pch(vl_prelude_pch LIBRARY)
