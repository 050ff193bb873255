// DNS answers as they come back through a tunnelled flow: the name reader at every offset, and
// the snooping into the learned maps of rules that have both direct sites and direct networks.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/dns_name.hpp"
#include "core/dns_snoop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto rules =
      zq::core::build_direct_rules(std::vector<std::string>{"example.com", "a.b"},
                                   std::vector<std::string>{"0.0.0.0/0", "::/0"});
  const zq::ByteView message(data, size);
  for (std::size_t offset = 0; offset < std::min<std::size_t>(size, 64); ++offset) {
    const auto name = zq::core::dns_read_name(message, offset);
    if (name && name->end > size) std::abort();
  }
  const zq::core::Instant now{std::chrono::seconds(size)};
  zq::core::snoop_dns_answer(*rules, message, now);
  return 0;
}
