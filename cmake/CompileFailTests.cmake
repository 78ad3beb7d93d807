# vl_add_compile_fail_tests(<name> <source> LABEL <label> FAULTS <n> <regex> [<n> <regex>...])
# Contracts that must stop the compilation: <source> compiles as it is (test <name>), and with
# -DVL_PLANT=<n> fails with output matching <regex> (test <name>_<n>). Syntax checks only, so
# each costs about a second.
function(vl_add_compile_fail_tests name source)
  cmake_parse_arguments(ARG "" "LABEL" "FAULTS" ${ARGN})
  set(command ${CMAKE_CXX_COMPILER} -std=c++${CMAKE_CXX_STANDARD} -fsyntax-only
              -I${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL})
  while(ARG_FAULTS)
    list(POP_FRONT ARG_FAULTS fault regex)
    add_test(NAME ${name}_${fault} COMMAND ${command} -DVL_PLANT=${fault})
    set_tests_properties(${name}_${fault} PROPERTIES LABELS ${ARG_LABEL} PASS_REGULAR_EXPRESSION "${regex}")
  endwhile()
endfunction()
