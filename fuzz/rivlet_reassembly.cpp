// Any sequence of IP fragments through the reassembler, over a clock that moves: no crash, the
// limits hold at every step, and every byte of a whole packet sits where its fragment put it
// (each fragment carries the bytes of one pattern at its offset, or their inverse).
//
// Input: records of 6 bytes: [flags][id][offset: 2 bytes, in 8-byte units][length: 2 bytes].
// flags: bit 0 more fragments, bit 1 IPv6, bit 2 bytes that differ from the pattern, bit 3 TCP
// instead of UDP, bits 4-7 clock step in seconds.
#include <cstdlib>

#include "rivlet/reassembly.hpp"

using namespace rivlet;

namespace {

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 13 + i / 251); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ReassemblyLimits limits{std::chrono::seconds(30), 4, 200000};
  Reassembler r(limits);
  Instant now{};
  static std::vector<std::uint8_t> packet(wire::MAX_PACKET + 64);
  const IpAddress src4 = IpAddress::v4({10, 0, 0, 2}), dst4 = IpAddress::v4({10, 0, 0, 1});
  const IpAddress src6 = IpAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  const IpAddress dst6 = IpAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  for (std::size_t at = 0; at + 6 <= size; at += 6) {
    const std::uint8_t flags = data[at];
    const bool v6 = flags & 2;
    const std::size_t offset = ((std::size_t(data[at + 2]) << 8 | data[at + 3]) & 0x1FFF) * 8;
    const std::size_t len = (std::size_t(data[at + 4]) << 8 | data[at + 5]) % 1500;
    now += std::chrono::seconds(flags >> 4);
    const std::uint8_t protocol = (flags & 8) ? wire::PROTO_TCP : wire::PROTO_UDP;
    const std::size_t n = wire::emit_fragment_header(
        packet, v6 ? src6 : src4, v6 ? dst6 : dst4, protocol, data[at + 1], offset, len, flags & 1);
    for (std::size_t i = 0; i < len; ++i)
      packet[n + i] = static_cast<std::uint8_t>(pattern(offset + i) ^ ((flags & 4) ? 0xFF : 0));
    const bool fragment = offset != 0 || (flags & 1);  // else a whole packet already
    auto p = wire::parse_packet(zq::ByteView(packet).first(n + len));
    if (!fragment) continue;
    if (!p || !p->fragment) std::abort();
    auto whole = r.add(*p, now);
    if (r.pending() > limits.max_datagrams || r.pending_bytes() > limits.max_bytes) std::abort();
    if (!whole) continue;
    auto q = wire::parse_packet(*whole);
    const std::size_t ip_len = wire::ip_header_len(v6);
    if (whole->size() < ip_len || (q && q->fragment)) std::abort();
    for (std::size_t i = ip_len; i < whole->size(); ++i) {
      const std::uint8_t want = pattern(i - ip_len);
      if ((*whole)[i] != want && (*whole)[i] != static_cast<std::uint8_t>(~want)) std::abort();
    }
  }
  return 0;
}
