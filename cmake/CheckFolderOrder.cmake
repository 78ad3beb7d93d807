# cmake -DLIBRARY_DIR=<src/library> "-DORDER=<folder;...>" "-DUPWARD=<header;...>" -P CheckFolderOrder.cmake
# Fails when a source or header of one of the library's folders includes a header of a folder
# that stands after its own in ORDER (bottom first), other than the headers UPWARD names (the
# stated calls back up, as <folder>/<file>), or when a folder of the library has no place in
# ORDER. Tests and tools may include from any folder.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/IncludeViolations.cmake)

get_filename_component(library ${LIBRARY_DIR} NAME)
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${LIBRARY_DIR} ${LIBRARY_DIR}/*)
set(violations)
foreach(folder ${folders})
  if(IS_DIRECTORY ${LIBRARY_DIR}/${folder} AND NOT folder MATCHES "^(tests|tools)$" AND NOT folder IN_LIST ORDER)
    list(APPEND violations "${library}/${folder}/: a folder without its place in the order")
  endif()
endforeach()

foreach(folder ${ORDER})
  list(FIND ORDER ${folder} level)
  file(GLOB_RECURSE files RELATIVE ${LIBRARY_DIR} ${LIBRARY_DIR}/${folder}/*.h ${LIBRARY_DIR}/${folder}/*.cpp)
  list(FILTER files EXCLUDE REGEX "/tests/")
  foreach(file ${files})
    file(STRINGS ${LIBRARY_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${library}/")
    foreach(line ${lines})
      string(REGEX MATCH "\"${library}/(([^\"/]+)/[^\"]*)\"" included "${line}")
      if(NOT included)
        continue()
      endif()
      set(header ${CMAKE_MATCH_1})
      list(FIND ORDER ${CMAKE_MATCH_2} target_level)
      if(target_level GREATER level AND NOT header IN_LIST UPWARD)
        list(APPEND violations "${library}/${file}: includes \"${library}/${header}\", above ${folder}/ in the order")
      endif()
    endforeach()
  endforeach()
endforeach()

list(JOIN ORDER " < " order)
vl_stop_on_include_violations("against the folder order ${order}" ${violations})
list(LENGTH ORDER count)
message(STATUS "folder order of ${library}: ${count} folders checked")
