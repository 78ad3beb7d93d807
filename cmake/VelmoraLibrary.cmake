# vl_add_library(<folder> [DEPS <targets>...] [TEST_DEPS <targets>...] [OWN_FOLDERS <sub-folders>...]
#                [BATCH <n>] [TEST_BATCH <n>])
# One library per src/<folder>: its sources beside the headers (sub-folders included), its
# GoogleTest cases in tests/ built into <folder>_tests, each case registered with ctest and
# labelled <folder> for ctest -L. TEST_DEPS are linked into the tests only. BATCH and
# TEST_BATCH put fewer sources than VL_UNITY_BATCH into each unity batch of the library or of
# its tests, where sixteen of its sources make a unit above 30 s in the sanitizer tree. The sources of
# OWN_FOLDERS are left to the library's CMakeLists.txt (a target of their own with other
# settings, whose objects it adds to the library); their headers are the library's.
# Headers under <folder>/internal/ are private to the library (ctest include_layering).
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
#
# Under Clang the checks share their parses. A header's check starts from the check of one
# of its own project includes (the one that reads the most project headers), saved by that
# check as a precompiled header chained to the prelude: the unit then reads the same headers
# as alone, that include's first, and parses only what the include did not read. The base is
# a header of the same library, or of a lower one whose check has no definitions of its own
# (a precompiled header refuses a unit without its macros). Without the saved parse (the
# launcher's memory passed the base's check without running it) the check starts from the
# prelude.
function(vl_add_header_check name)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER headers EXCLUDE REGEX "/tests/")
  if(NOT headers)
    return()
  endif()
  set(target ${name}_header_check)
  set(units)
  foreach(header ${headers})
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_check/${header}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
    list(APPEND units ${unit})
    set_property(GLOBAL PROPERTY "vl_check_unit:${header}" ${unit})
    set_property(GLOBAL PROPERTY "vl_check_target:${header}" ${target})
    set_property(GLOBAL PROPERTY "vl_check_object:${header}"
                 ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/header_check/${header}.cpp.o)
  endforeach()
  add_library(${target} OBJECT ${units})
  target_link_libraries(${target} PRIVATE ${name} GTest::gtest)
  target_compile_options(${target} PRIVATE ${VL_STRICT_WARNINGS})
  target_precompile_headers(${target} REUSE_FROM vl_prelude_pch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF
    CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/syntax-only)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  foreach(header ${headers})
    vl_check_base(${header} base)
    if(NOT base)
      continue()
    endif()
    get_property(base_object GLOBAL PROPERTY "vl_check_object:${base}")
    get_property(base_unit GLOBAL PROPERTY "vl_check_unit:${base}")
    get_property(base_target GLOBAL PROPERTY "vl_check_target:${base}")
    get_property(unit GLOBAL PROPERTY "vl_check_unit:${header}")
    set_property(SOURCE ${unit} APPEND PROPERTY COMPILE_OPTIONS --vl-check-after=${base_object}.pch)
    set_property(SOURCE ${unit} APPEND PROPERTY OBJECT_DEPENDS ${base_object})
    get_property(saves GLOBAL PROPERTY "vl_check_saves:${base}")
    if(NOT saves)
      set_property(SOURCE ${base_unit} TARGET_DIRECTORY ${base_target} APPEND PROPERTY COMPILE_OPTIONS
                   --vl-check-save-pch)
      set_property(GLOBAL PROPERTY "vl_check_saves:${base}" ON)
    endif()
  endforeach()
endfunction()

# Clang 16 fails to read some chains of more than a few precompiled headers: a check starts
# from a base at most this many steps above the prelude, and a base reads at least this many
# project headers, so that each step saves a parse worth its saving.
set(VL_CHECK_CHAIN_DEPTH 3)
set(VL_CHECK_BASE_READS 20)

# The header whose check the check of <header> starts from (none: the prelude), and the
# length of its chain.
function(vl_check_base header out)
  get_property(known GLOBAL PROPERTY "vl_check_base:${header}" SET)
  if(NOT known)
    # A header whose base is being chosen is no base (includes may form a cycle).
    set_property(GLOBAL PROPERTY "vl_check_base:${header}" "")
    set_property(GLOBAL PROPERTY "vl_check_depth:${header}" ${VL_CHECK_CHAIN_DEPTH})
    get_property(target GLOBAL PROPERTY "vl_check_target:${header}")
    vl_header_includes(${header} includes)
    set(base)
    set(base_reach 0)
    set(depth 0)
    foreach(included ${includes})
      get_property(base_target GLOBAL PROPERTY "vl_check_target:${included}")
      if(NOT base_target)
        continue()
      endif()
      if(NOT base_target STREQUAL target)
        get_target_property(own_definitions ${base_target} COMPILE_DEFINITIONS)
        if(own_definitions)
          continue()
        endif()
      endif()
      vl_check_base(${included} ignored)
      get_property(included_depth GLOBAL PROPERTY "vl_check_depth:${included}")
      vl_header_reach(${included} reach)
      if(included_depth LESS VL_CHECK_CHAIN_DEPTH AND reach GREATER_EQUAL VL_CHECK_BASE_READS
         AND reach GREATER base_reach)
        set(base ${included})
        set(base_reach ${reach})
        math(EXPR depth "${included_depth} + 1")
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY "vl_check_base:${header}" "${base}")
    set_property(GLOBAL PROPERTY "vl_check_depth:${header}" ${depth})
  endif()
  get_property(base GLOBAL PROPERTY "vl_check_base:${header}")
  set(${out} "${base}" PARENT_SCOPE)
endfunction()

# The project headers that src/<header> includes itself, rooted at src/ (relative includes
# of tests/ left out).
function(vl_header_includes header out)
  get_property(known GLOBAL PROPERTY "vl_includes:${header}" SET)
  if(NOT known)
    file(STRINGS ${PROJECT_SOURCE_DIR}/src/${header} lines REGEX "^#include \"[^\"]+\"")
    set(includes)
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      if(EXISTS ${PROJECT_SOURCE_DIR}/src/${included})
        list(APPEND includes ${included})
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY "vl_includes:${header}" "${includes}")
  endif()
  get_property(includes GLOBAL PROPERTY "vl_includes:${header}")
  set(${out} "${includes}" PARENT_SCOPE)
endfunction()

# How many project headers src/<header> reads, itself among them.
function(vl_header_reach header out)
  vl_header_closure(${header} closure)
  list(LENGTH closure reach)
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

function(vl_header_closure header out)
  get_property(known GLOBAL PROPERTY "vl_closure:${header}" SET)
  if(NOT known)
    set_property(GLOBAL PROPERTY "vl_closure:${header}" ${header})
    vl_header_includes(${header} includes)
    set(closure ${header})
    foreach(included ${includes})
      vl_header_closure(${included} more)
      list(APPEND closure ${more})
    endforeach()
    list(REMOVE_DUPLICATES closure)
    set_property(GLOBAL PROPERTY "vl_closure:${header}" "${closure}")
  endif()
  get_property(closure GLOBAL PROPERTY "vl_closure:${header}")
  set(${out} "${closure}" PARENT_SCOPE)
endfunction()
