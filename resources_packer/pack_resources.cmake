# Writes OUTPUT, a C++ file that holds every file under ROOT as bytes, keyed
# by its path relative to ROOT (names are kept exactly, trailing blanks
# included). Run as: cmake -DROOT=... -DOUTPUT=... -P pack_resources.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)

set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${ROOT}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Keep the lines of the generated file short.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
  # The name as a C++ string literal: escape backslashes and double quotes.
  string(REPLACE "\\" "\\\\" literal "${name}")
  string(REPLACE "\"" "\\\"" literal "${literal}")
  string(APPEND body "const char kData${index}[] = {\n    ${bytes}'\\0'};\n")
  string(APPEND table "    {\"${literal}\", std::string_view(kData${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from resources/ by pack_resources.cmake; do not edit.
#include \"resources_packer/resources_packer.h\"

namespace resources_packer {
namespace {

${body}
}  // namespace

const Box& Resources() {
  static const Box box({
${table}  });
  return box;
}

}  // namespace resources_packer
")
# Rewrite only on change, so that an unchanged set of files compiles nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
