/*
 * Learns addresses from DNS replies and files them, with an expiry, in one of the maps inside
 * DirectRules. snoop_dns_answer drives the work: it parses the message, picks a map by the
 * question's name and inserts the whole batch at once. Parsing finishes before the rules are
 * touched, so a malformed message leaves the maps as they were.
 */
#include "core/dns_snoop.hpp"

#include <algorithm>

#include "core/dns_name.hpp"
#include "runtime/byte_order.hpp"

namespace zq::core {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kRecordFixedSize = 10;  // type, class, TTL, data length
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

}  // namespace

std::optional<DnsAnswer> parse_dns_answer(ByteView message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  // The top bit of byte 2 marks a response; bytes 4-5 hold the question count and bytes 6-7 the
  // answer count.
  const bool is_response = (message[2] & 0x80) != 0;
  if (!is_response || load_be16(message, 4) != 1) return std::nullopt;
  const std::uint16_t answers = load_be16(message, 6);

  auto question = dns_read_name(message, kHeaderSize);
  if (!question) return std::nullopt;
  std::size_t offset = question->end + 4;  // question type and class

  DnsAnswer out{std::move(question->name), {}};
  for (std::uint16_t i = 0; i < answers; ++i) {
    // The owner name is read only to step over it. It is not compared with the question, so
    // addresses behind a CNAME still count for the name that was asked.
    const auto owner = dns_read_name(message, offset);
    if (!owner) return std::nullopt;
    offset = owner->end;
    // The first test keeps the unsigned subtraction from wrapping. With 40 bytes and offset 33, 7
    // remain, fewer than the fixed 10, so the answer is refused.
    if (offset > message.size() || message.size() - offset < kRecordFixedSize) return std::nullopt;
    const std::uint16_t type = load_be16(message, offset);
    const std::uint32_t ttl = load_be32(message, offset + 4);
    const std::uint16_t length = load_be16(message, offset + 8);
    offset += kRecordFixedSize;
    if (message.size() - offset < length) return std::nullopt;
    const ByteView data = message.subspan(offset, length);
    offset += length;
    // The length test also keeps the copy within the 4 bytes of b.
    if (type == kTypeA && length == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(data.begin(), data.end(), b.begin());
      out.records.emplace_back(boost::asio::ip::address_v4(b), ttl);
    } else if (type == kTypeAaaa && length == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(data.begin(), data.end(), b.begin());
      out.records.emplace_back(boost::asio::ip::address_v6(b), ttl);
    }
  }
  return out;
}

bool should_snoop(std::uint16_t port, const DirectRules& rules) {
  return port == kDnsPort && (!rules.sites.empty() || rules.has_networks());
}

AddressExpiryMap* learned_map_for(DirectRules& rules, std::string_view question) {
  if (!rules.sites.empty() && is_direct_site(rules, question)) return &rules.learned_direct;
  if (rules.has_networks() && is_tunnel_only_site(question)) return &rules.learned_tunnel;
  return nullptr;
}

std::size_t snoop_dns_answer(DirectRules& rules, ByteView message, Instant now) {
  const auto answer = parse_dns_answer(message);
  if (!answer || answer->records.empty()) return 0;
  AddressExpiryMap* map = learned_map_for(rules, answer->question);
  if (map == nullptr) return 0;
  std::vector<std::pair<IpAddress, Instant>> entries;
  entries.reserve(answer->records.size());
  for (const auto& [address, ttl] : answer->records) {
    // A TTL of 86400 is cut to 3600 s; one of 60 stays 60.
    const auto lifetime = std::min<std::chrono::seconds>(std::chrono::seconds(ttl), kLearnedTtlCap);
    entries.emplace_back(address, now + lifetime);
  }
  map->insert(entries, now, kLearnedPruneThreshold);
  return entries.size();
}

}  // namespace zq::core
