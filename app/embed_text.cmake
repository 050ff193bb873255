# Writes a .cpp that defines one std::string_view holding a file's bytes unchanged
# (run with cmake -P at build time). Inputs: INPUT, OUTPUT (paths), NAME (the variable, declared
# in the header HEADER inside namespace zq::app).
file(READ ${INPUT} content_hex HEX)
string(LENGTH "${content_hex}" hex_length)
math(EXPR content_length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," content_chars "${content_hex}")
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n" content_chars "${content_chars}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT} by app/embed_text.cmake; do not edit.
#include \"${HEADER}\"

namespace zq::app {
namespace {
constexpr char kText[${content_length} + 1] = {
${content_chars}'\\0'};
}  // namespace

const std::string_view ${NAME}{kText, ${content_length}};

}  // namespace zq::app
")
