# Writes OUT, a C++ source holding the page's files from the folder SRC as byte arrays,
# so the program serves them with nothing to read at run time. Run with cmake -P.
set(paths "/" "/page.css" "/page.js" "/favicon.svg")
set(names "index.html" "page.css" "page.js" "favicon.svg")
set(types "text/html" "text/css" "text/javascript" "image/svg+xml")
set(arrays "")
set(table "")
foreach(n RANGE 3)
  list(GET paths ${n} path)
  list(GET names ${n} name)
  list(GET types ${n} type)
  string(APPEND type "; charset=utf-8")
  file(READ "${SRC}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){20})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char k${n}[${size}] = {\n    ${bytes}};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(k${n}), ${size}}},\n")
endforeach()
file(WRITE "${OUT}" "// Made by embed_web.cmake from tools/devdash/web: do not edit.
#include \"tools/devdash/page.h\"

namespace vintrel::devdash {
namespace {
${arrays}
const WebAsset kAssets[] = {
${table}};
}  // namespace

std::span<const WebAsset> webAssets() { return kAssets; }

}  // namespace vintrel::devdash
")
