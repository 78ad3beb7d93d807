# What the test tree adds beside the libraries' own tests.

# One precompiled header for every test executable: GoogleTest, fmt and the base headers
# that nearly every test includes. It is built by an empty program of its own, so that it
# has the test executables' code generation options.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test_pch.cpp CONTENT "int main() { return 0; }\n")
add_executable(vl_test_pch ${PROJECT_BINARY_DIR}/test_pch.cpp)
target_link_libraries(vl_test_pch PRIVATE base GTest::gtest GTest::gmock)
target_compile_options(vl_test_pch PRIVATE ${VL_STRICT_WARNINGS})
target_precompile_headers(vl_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
  <cstdint> <limits> <optional> <string> <string_view> <vector>
  [["base/debug.h"]] [["base/report.h"]] [["base/result.h"]] [["base/json_read.h"]])

# The compiler cache and the precompiled header. Clang's precompiled header records the absolute
# paths of its inputs, so its bytes differ between two clones of one revision, and a cache that
# hashed it would serve no test unit of a fresh clone. The cache hashes a checksum file beside it
# instead (CCACHE_PCH_EXTSUM in scripts/env.sh): the SHA-256 of the header's preprocessed text,
# made by a preprocess-only unit with the precompiled header's own options, so it changes
# exactly when the header's content does. The test units take the header by -include-pch, a
# path the cache makes relative to the tree, where CMake's -Xclang form stays absolute.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(vl_test_pch_dir ${PROJECT_BINARY_DIR}/CMakeFiles/vl_test_pch.dir)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test_pch_text.cpp
       CONTENT "#include \"${vl_test_pch_dir}/cmake_pch.hxx\"\n")
  add_library(vl_test_pch_text OBJECT ${PROJECT_BINARY_DIR}/test_pch_text.cpp)
  target_link_libraries(vl_test_pch_text PRIVATE base GTest::gtest GTest::gmock)
  target_compile_options(vl_test_pch_text PRIVATE -E -P)
  set_target_properties(vl_test_pch_text PROPERTIES UNITY_BUILD OFF)
  add_custom_command(
    OUTPUT ${vl_test_pch_dir}/cmake_pch.hxx.pch.sum
    COMMAND ${CMAKE_COMMAND} -DTEXT=$<TARGET_OBJECTS:vl_test_pch_text>
            -DSUM=${vl_test_pch_dir}/cmake_pch.hxx.pch.sum -P ${PROJECT_SOURCE_DIR}/cmake/pch-checksum.cmake
    DEPENDS $<TARGET_OBJECTS:vl_test_pch_text> ${vl_test_pch_dir}/cmake_pch.hxx.pch
            ${PROJECT_SOURCE_DIR}/cmake/pch-checksum.cmake
    COMMENT "Checksum of the tests' precompiled header")
  add_custom_target(vl_test_pch_sum DEPENDS ${vl_test_pch_dir}/cmake_pch.hxx.pch.sum)
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include-pch <PCH_FILE>)
endif()

# Test executables take the tests' precompiled header (and, with Clang, its checksum first).
function(vl_use_test_pch target)
  target_precompile_headers(${target} REUSE_FROM vl_test_pch)
  if(TARGET vl_test_pch_sum)
    add_dependencies(${target} vl_test_pch_sum)
  endif()
endfunction()

# One precompiled prelude for every header check: the standard library, fmt and the Boost
# headers most headers include, parsed once instead of once per checked header. The check then
# proves that each header includes the project's headers it needs (those are never in the
# prelude) and compiles alone; the standard and third-party includes come with the prelude.
# An object library like the checks, so that it has their code generation options.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/header_check_pch.cpp CONTENT "// the prelude's unit\n")
add_library(vl_header_check_pch OBJECT ${PROJECT_BINARY_DIR}/header_check_pch.cpp)
target_link_libraries(vl_header_check_pch PRIVATE base)
target_precompile_headers(vl_header_check_pch PRIVATE
  <algorithm> <array> <atomic> <bit> <chrono> <compare> <concepts> <cstddef> <cstdint> <cstring>
  <filesystem> <functional> <iterator> <limits> <map> <memory> <mutex> <optional> <ranges> <span>
  <string> <string_view> <tuple> <type_traits> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <fmt/ranges.h> <boost/container/small_vector.hpp> <boost/mp11/algorithm.hpp>
  <boost/asio/any_io_executor.hpp>)

# A library includes headers only from itself and the libraries it depends on (the DEPS of
# src/<library>/CMakeLists.txt, transitively); another library's internal/ headers never.
add_test(NAME include_layering
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src
                 -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludeLayering.cmake)
set_tests_properties(include_layering PROPERTIES LABELS checks)
