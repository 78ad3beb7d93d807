# vl_add_library(<folder> [DEPS <targets>...] [TEST_DEPS <targets>...] [OWN_FOLDERS <sub-folders>...]
#                [BATCH <n>] [TEST_BATCH <n>])
# One library per src/<folder>: its sources beside the headers (sub-folders included), its
# GoogleTest cases in tests/ built into <folder>_tests, each case registered with ctest and
# labelled <folder> for ctest -L. TEST_DEPS are linked into the tests only. BATCH and
# TEST_BATCH put fewer sources than VL_UNITY_BATCH into each unity batch of the library or of
# its tests, where sixteen of its sources make a unit above 30 s in the sanitizer tree. The sources of
# OWN_FOLDERS are left to the library's CMakeLists.txt (a target of their own with other
# settings, whose objects it adds to the library); their headers are the library's.
# Headers under <folder>/internal/ are private to the library (tests/check_include_layering).
# Sources under tests/, tools/ and fuzz/ are not the library's: its CMakeLists.txt builds them.
include(GoogleTest)

function(vl_add_library name)
  cmake_parse_arguments(ARG "" "BATCH;TEST_BATCH" "DEPS;TEST_DEPS;OWN_FOLDERS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(tests|tools|fuzz)/")
  foreach(folder ${ARG_OWN_FOLDERS})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${VL_STRICT_WARNINGS})
    vl_use_pch(${name} vl_prelude_pch)
    if(ARG_BATCH)
      set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  # Benchmarks and tools link every library through this list.
  set_property(GLOBAL APPEND PROPERTY VL_LIBRARIES ${name})

  if(VL_BUILD_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_options(${name}_tests PRIVATE ${VL_STRICT_WARNINGS})
      vl_use_test_pch(${name}_tests)
      if(ARG_TEST_BATCH)
        set_target_properties(${name}_tests PROPERTIES UNITY_BUILD_BATCH_SIZE ${ARG_TEST_BATCH})
      endif()
      gtest_discover_tests(${name}_tests
        EXTRA_ARGS --gtest_brief=1
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${name}
                   ENVIRONMENT "VL_TEST_EXECUTABLE=$<TARGET_FILE:${name}_tests>")
    endif()
    vl_add_header_check(${name})
  endif()
endfunction()

# Gives a test the source tree's root as VL_SOURCE_ROOT_FROM_EXE: a path relative to the
# test's folder (base/testing/build_paths.h finds it from the executable), so that the compile
# command is the same in every clone and the compiler cache serves one clone from another.
function(vl_give_source_root target)
  file(RELATIVE_PATH root ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE VL_SOURCE_ROOT_FROM_EXE="${root}")
endfunction()

# Every header of the library compiles alone: one generated translation unit per header,
# including it twice (the second include must be a no-op), after the precompiled prelude of
# standard and third-party headers (cmake/Prelude.cmake). The units are checked, not
# compiled: the launcher runs the compiler with -fsyntax-only and stands an empty file in for
# the object, so that the check costs a parse per header and no code generation.
function(vl_add_header_check name)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER headers EXCLUDE REGEX "/tests/")
  if(NOT headers)
    return()
  endif()
  set(units)
  foreach(header ${headers})
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_check/${header}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
    list(APPEND units ${unit})
  endforeach()
  add_library(${name}_header_check OBJECT ${units})
  target_link_libraries(${name}_header_check PRIVATE ${name} GTest::gtest)
  target_compile_options(${name}_header_check PRIVATE ${VL_STRICT_WARNINGS})
  target_precompile_headers(${name}_header_check REUSE_FROM vl_prelude_pch)
  set_target_properties(${name}_header_check PROPERTIES UNITY_BUILD OFF
    CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/syntax-only)
endfunction()
