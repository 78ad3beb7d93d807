# vl_add_library(<folder> [DEPS <targets>...])
# One library per src/<folder>: its sources beside the headers, its GoogleTest
# cases in tests/ built into <folder>_tests and labelled <folder> for ctest -L.
function(vl_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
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
      target_link_libraries(${name}_tests PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
      add_test(NAME ${name} COMMAND ${name}_tests --gtest_brief=1)
      set_tests_properties(${name} PROPERTIES LABELS ${name}
        ENVIRONMENT "VL_TEST_EXECUTABLE=$<TARGET_FILE:${name}_tests>")
    endif()
  endif()
endfunction()
