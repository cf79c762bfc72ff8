# cmake -DTEMPLATE=<file> -DOUTPUT=<file> -P assemble_page.cmake
#
# Writes TEMPLATE to OUTPUT with every line "<!-- @include NAME -->" replaced by the whole file
# NAME beside the template, so that a page served as one self-contained file is kept in parts.
get_filename_component(dir "${TEMPLATE}" DIRECTORY)
file(READ "${TEMPLATE}" page)
string(REGEX MATCHALL "<!-- @include [A-Za-z0-9_.-]+ -->\n" directives "${page}")
foreach(directive IN LISTS directives)
  string(REGEX REPLACE "<!-- @include ([A-Za-z0-9_.-]+) -->\n" "\\1" name "${directive}")
  if(NOT EXISTS "${dir}/${name}")
    message(FATAL_ERROR "${TEMPLATE}: no part ${name}")
  endif()
  file(READ "${dir}/${name}" part)
  string(REPLACE "${directive}" "${part}" page "${page}")
endforeach()
file(WRITE "${OUTPUT}" "${page}")
