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
