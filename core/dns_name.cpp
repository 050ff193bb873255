#include "core/dns_name.hpp"

#include "runtime/utf8_text.hpp"

namespace zq::core {

std::optional<DnsName> dns_read_name(ByteView message, std::size_t offset) {
  std::string name;
  std::optional<std::size_t> end_after_pointer;
  for (int step = 0; step < kDnsNameSteps; ++step) {
    if (offset >= message.size()) return std::nullopt;
    const std::uint8_t len = message[offset];
    if (len == 0) {
      ++offset;
      return DnsName{std::move(name), end_after_pointer.value_or(offset)};
    }
    if (len < 0xC0) {
      // Lengths 64..191 are not valid label lengths but are read as such: the bound below
      // keeps them inside the message.
      if (len > message.size() - offset - 1) return std::nullopt;
      std::string label = rt::utf8_lossy(message.subspan(offset + 1, len));
      rt::ascii_lowercase(label);
      if (!name.empty()) name += '.';  // labels are never empty, so this joins them
      name += label;
      offset += 1 + len;
      continue;
    }
    if (offset + 1 >= message.size()) return std::nullopt;
    if (!end_after_pointer) end_after_pointer = offset + 2;
    offset = (std::size_t{len & 0x3Fu} << 8) | message[offset + 1];
  }
  // Out of steps (a pointer loop): whatever was read so far.
  return DnsName{std::move(name), end_after_pointer.value_or(offset)};
}

}  // namespace zq::core
