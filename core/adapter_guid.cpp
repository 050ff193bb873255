/*
 * Keeps the adapter's GUID in a small text file and converts it between hex and two 64-bit halves.
 * Reading falls back to the default and writing reports nothing, so callers have no file errors to
 * handle.
 */
#include "core/adapter_guid.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/random.hpp"
#include "runtime/unicode_space.hpp"

namespace zq::core {

std::filesystem::path default_data_dir() {
  const char* env = std::getenv("ORLUNE_DATA_DIR");
  // A variable that is set but empty counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return "/var/lib/orlune";
}

std::filesystem::path adapter_guid_path(const std::filesystem::path& data_dir) {
  return data_dir / "adapter-guid";
}

std::optional<platform::Guid> parse_adapter_guid(std::string_view text) {
  text = rt::trim_space(text);
  // Only one sign is dropped: "+" alone is then empty, and "++1" fails at the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  platform::Guid g;
  for (char c : text) {
    unsigned v;
    if (c >= '0' && c <= '9')
      v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Tested before the shift, which would push these four bits out. Leading zeros are therefore
    // free: 33 digits pass if the first is 0.
    if ((g.high >> 60) != 0) return std::nullopt;  // a 129th significant bit
    // The top digit of the low half moves into the high half, so "1" followed by 16 zeros gives
    // high 1 and low 0.
    g.high = (g.high << 4) | (g.low >> 60);
    g.low = (g.low << 4) | v;
  }
  return g;
}

platform::Guid read_adapter_guid(const std::filesystem::path& data_dir) {
  std::ifstream in(adapter_guid_path(data_dir), std::ios::binary);
  if (!in) return DEFAULT_ADAPTER_GUID;
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return DEFAULT_ADAPTER_GUID;
  return parse_adapter_guid(content.str()).value_or(DEFAULT_ADAPTER_GUID);
}

void write_adapter_guid(const std::filesystem::path& data_dir, const platform::Guid& guid) {
  std::error_code ec;
  // With an error code this call does not throw for a file system failure; if the file then cannot
  // be opened, the write below does nothing.
  std::filesystem::create_directories(data_dir, ec);
  std::ofstream out(adapter_guid_path(data_dir), std::ios::binary | std::ios::trunc);
  out << platform::to_hex(guid);
}

platform::Guid random_adapter_guid() { return {rt::random_u64(), rt::random_u64()}; }

}  // namespace zq::core
