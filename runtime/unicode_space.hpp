#pragma once
// Unicode white space (the White_Space property) in UTF-8 text: trimming and splitting.
// Bytes that do not form one of these characters, malformed UTF-8 included, count as text.

#include <string_view>
#include <vector>

namespace zq::rt {

std::string_view trim_space(std::string_view text);
std::string_view trim_space_end(std::string_view text);
// The pieces between runs of white space, without empty pieces.
std::vector<std::string_view> split_space(std::string_view text);

}  // namespace zq::rt
