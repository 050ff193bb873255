# Writes operator_data.cpp from the data files (run with cmake -P at build time).
# Inputs: TUNNEL_ONLY, BANK_DIRECT, RU_RANGES (paths), OUTPUT (path).

# A list file becomes an array of string views: one entry per line that is neither empty nor
# a '#' comment, with blanks around it removed.
function(list_entries path out_var)
  file(STRINGS ${path} lines)
  set(entries "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^[a-z0-9.-]+$")
      message(FATAL_ERROR "${path}: '${line}' is not a lower-case ASCII domain")
    endif()
    string(APPEND entries "    \"${line}\",\n")
  endforeach()
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()

list_entries(${TUNNEL_ONLY} tunnel_only)
list_entries(${BANK_DIRECT} bank_direct)

# The range list is kept byte for byte, as an array of chars (string literals have length limits
# on some compilers).
file(READ ${RU_RANGES} ranges_hex HEX)
string(LENGTH "${ranges_hex}" hex_length)
math(EXPR ranges_length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," ranges_chars "${ranges_hex}")
# Line breaks after every 16 characters keep the generated file readable by tools.
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n" ranges_chars "${ranges_chars}")

file(WRITE ${OUTPUT} "// Generated from the files in data/ by data/embed.cmake; do not edit.
#include \"data/operator_data.hpp\"

namespace zq::data {
namespace {

constexpr std::string_view kTunnelOnly[] = {
${tunnel_only}};

constexpr std::string_view kBankDirect[] = {
${bank_direct}};

constexpr char kRuRanges[${ranges_length} + 1] = {
${ranges_chars}'\\0'};

}  // namespace

const std::span<const std::string_view> TUNNEL_ONLY_SITES{kTunnelOnly};
const std::span<const std::string_view> BANK_DIRECT_SITES{kBankDirect};
const std::string_view RU_ADDRESS_RANGES{kRuRanges, ${ranges_length}};

}  // namespace zq::data
")
