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

# The compiler cache hashes the header by a checksum of its text (cmake/Prelude.cmake).
vl_add_pch_checksum(vl_test_pch base GTest::gtest GTest::gmock)

# Test executables take the tests' precompiled header.
function(vl_use_test_pch target)
  vl_use_pch(${target} vl_test_pch)
endfunction()

# A library includes headers only from itself and the libraries it depends on (the DEPS of
# src/<library>/CMakeLists.txt, transitively); another library's internal/ headers never.
add_test(NAME include_layering
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src
                 -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludeLayering.cmake)
set_tests_properties(include_layering PROPERTIES LABELS checks)
