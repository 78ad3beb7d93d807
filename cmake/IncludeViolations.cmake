# The ending of the include checks (CheckIncludeLayering.cmake, CheckFolderOrder.cmake): the
# check fails with the count of the includes it refused, what they break, and each on a line.
function(vl_stop_on_include_violations what)
  if(ARGN)
    list(LENGTH ARGN count)
    list(JOIN ARGN "\n" text)
    message(FATAL_ERROR "${count} include(s) ${what}:\n${text}")
  endif()
endfunction()
