# cmake -DOUTPUT=<header> -DNAMESPACE=<ns> -DINPUTS=<file|file...> -P EmbedTexts.cmake
# Writes a header with each input file's text as a std::string_view constant named after
# the file (letters and digits kept, the rest turned to '_'), byte for byte.
set(text "// Generated from the files named below; edit those, not this.\n#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "|" ";" inputs "${INPUTS}")
foreach(input ${inputs})
  get_filename_component(file_name "${input}" NAME)
  string(MAKE_C_IDENTIFIER "k_${file_name}" identifier)
  file(READ "${input}" content)
  string(FIND "${content}" ")embedded\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the raw-string delimiter")
  endif()
  string(APPEND text "\n// ${file_name}\ninline constexpr std::string_view ${identifier} = R\"embedded(${content})embedded\";\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}" "${text}")
