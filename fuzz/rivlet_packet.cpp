// Any bytes parse as a packet or fail cleanly; a parsed TCP or UDP packet builds back into bytes
// that parse to the same addresses, ports and payload.
#include <cstdlib>
#include <cstring>

#include "rivlet/wire/packet.hpp"

using namespace rivlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = wire::parse_packet(zq::ByteView(data, size));
  if (!p) return 0;
  if (p->payload.size() > size) std::abort();
  (void)p->tcp.mss();
  (void)p->tcp.summary();
  if (p->transport == wire::Transport::Unknown) return 0;
  if (p->src_ip().is_v6() != p->dst_ip().is_v6()) std::abort();
  static std::vector<std::uint8_t> out(wire::MAX_PACKET + 64);
  std::size_t n;
  if (p->transport == wire::Transport::Tcp) {
    n = wire::build_tcp_packet(out, p->src(), p->dst(), p->tcp, p->payload);
  } else {
    n = wire::build_udp_packet(out, p->src(), p->dst(), p->payload);
  }
  auto q = wire::parse_packet(zq::ByteView(out).first(n));
  if (!q || q->transport != p->transport || !(q->src() == p->src()) || !(q->dst() == p->dst()) ||
      q->payload.size() != p->payload.size() ||
      std::memcmp(q->payload.data(), p->payload.data(), p->payload.size()) != 0) {
    std::abort();
  }
  return 0;
}
