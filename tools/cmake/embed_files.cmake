# Turns files into one C++ source holding each as a byte array, so the binary
# carries them.  cmake -DOUT=file.cpp -DFILES="a;b" -P embed_files.cmake
# The source defines kc::embedded_page_files(): URL path, content type, bytes.
# (A list cannot hold the ";" of a charset parameter: text types get it below.)
set(types
  ".html" "text/html"
  ".js"   "text/javascript"
  ".css"  "text/css"
  ".svg"  "image/svg+xml"
  ".png"  "image/png"
  ".ico"  "image/x-icon"
  ".json" "application/json")

set(arrays "")
set(entries "")
set(i 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  get_filename_component(ext "${file}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(type "application/octet-stream")
  list(FIND types "${ext}" at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET types ${at} type)
  endif()
  if(type MATCHES "^text/")
    string(APPEND type "; charset=utf-8")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 32 bytes keeps the generated file readable by tools.
  string(REPEAT "0x..," 32 row)
  string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char file_${i}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"/${name}\", \"${type}\", {reinterpret_cast<const char*>(file_${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from web/ at build time; do not edit.
#include <span>

#include \"bridge/page.hpp\"

namespace kc {

namespace {

${arrays}
const PageFile files[] = {
${entries}    {{}, {}, {}},
};

}  // namespace

std::span<const PageFile> embedded_page_files() { return {files, std::size(files) - 1}; }

}  // namespace kc
")
# Only touch the source when it changed, so an unchanged page rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
