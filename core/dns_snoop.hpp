#pragma once
// Learning addresses from the DNS answers that come back through tunnelled flows to port 53.
// Answers are read, never changed: whatever happens here, the datagram goes on unchanged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/direct_rules.hpp"
#include "runtime/bytes.hpp"

namespace zq::core {

inline constexpr std::chrono::seconds kLearnedTtlCap{3600};
inline constexpr std::size_t kLearnedPruneThreshold = 4096;
inline constexpr std::uint16_t kDnsPort = 53;

struct DnsAnswer {
  std::string question;                                      // the single question's name
  std::vector<std::pair<IpAddress, std::uint32_t>> records;  // A/AAAA addresses with their TTL
};

// Reads a response with exactly one question and takes every A (4-byte) and AAAA (16-byte)
// record of its answer section; other records are skipped. Nothing when the message is not such a
// response or any answer record is cut short: an answer is taken whole or not at all.
std::optional<DnsAnswer> parse_dns_answer(ByteView message);

// Whether a flow to `port` reads its answers: only DNS, and only when the rules have direct sites
// or direct networks to learn for.
bool should_snoop(std::uint16_t port, const DirectRules& rules);

// The map that the answer's addresses go to: `learned_direct` for a direct site, else
// `learned_tunnel` for a tunnel-only name while there are direct networks, else none.
AddressExpiryMap* learned_map_for(DirectRules& rules, std::string_view question);

// Parses the answer and records its addresses, expiring after min(TTL, 1 h) from `now`.
// Returns how many addresses were recorded.
std::size_t snoop_dns_answer(DirectRules& rules, ByteView message, Instant now);

}  // namespace zq::core
