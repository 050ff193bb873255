#pragma once
// The application's side of flows through the stack, as a kernel would play it: builds the
// packets the application sends and reads the stack's replies. Header-only, for tests and
// benchmarks.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rivlet/wire/packet.hpp"
#include "runtime/bytes.hpp"

namespace rivlet::test {

namespace fl = wire::tcp_flags;

inline zq::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A packet the stack wrote, parsed, with its bytes kept alive.
struct Written {
  zq::Bytes bytes;
  wire::ParsedPacket p;
  std::string payload() const { return std::string(p.payload.begin(), p.payload.end()); }
  bool is(std::uint16_t flags) const {
    return p.transport == wire::Transport::Tcp && (p.tcp.flags & 0xFF) == flags;
  }
};

inline std::vector<Written> parse_all(std::deque<zq::Bytes> packets) {
  std::vector<Written> out;
  for (auto& b : packets) {
    Written w{std::move(b), {}};
    auto r = wire::parse_packet(w.bytes);
    if (!r) continue;
    w.p = *r;
    out.push_back(std::move(w));
  }
  return out;
}

class TcpPeer {
 public:
  TcpPeer(SocketAddress app, SocketAddress remote, std::uint32_t isn = 7000)
      : app_(app), remote_(remote), snd_nxt_(isn) {}

  const SocketAddress& app() const { return app_; }
  const SocketAddress& remote() const { return remote_; }
  std::uint32_t snd_nxt() const { return snd_nxt_; }
  std::uint32_t rcv_nxt() const { return rcv_nxt_; }
  std::uint16_t window = 65535;
  std::optional<std::uint16_t> mss = 1460;

  zq::Bytes syn() {
    wire::TcpHeader h = header(fl::SYN, snd_nxt_);
    h.ack = 0;
    if (mss) {
      const std::uint16_t m = *mss;
      (void)h.set_mss_options(std::span<const std::uint16_t>(&m, 1));
    }
    snd_nxt_ += 1;
    return build(h, {});
  }
  // A segment from the next sequence number on; advances it by the payload (and FIN).
  zq::Bytes segment(std::uint16_t flags, std::string_view payload = {}) {
    zq::Bytes b = segment_at(snd_nxt_, flags, payload);
    snd_nxt_ += static_cast<std::uint32_t>(payload.size()) + ((flags & fl::FIN) ? 1 : 0);
    return b;
  }
  // A segment at any sequence number; changes nothing.
  zq::Bytes segment_at(std::uint32_t seq, std::uint16_t flags,
                       std::string_view payload = {}) const {
    return build(header(flags, seq), view(payload));
  }

  // Takes the stack's replies for this flow: in-order data goes to received(), a SYN or FIN
  // moves what we acknowledge. Returns the replies for this flow.
  std::vector<Written> take(std::vector<Written>& all) {
    std::vector<Written> mine;
    for (auto& w : all) {
      if (w.p.transport != wire::Transport::Tcp || !(w.p.src() == remote_) || !(w.p.dst() == app_))
        continue;
      const auto& h = w.p.tcp;
      if (h.has(fl::SYN)) rcv_nxt_ = h.seq + 1;
      if (h.has(fl::RST)) reset_ = true;
      if (!h.has(fl::SYN) && h.seq == rcv_nxt_) {
        received_.append(w.p.payload.begin(), w.p.payload.end());
        rcv_nxt_ += static_cast<std::uint32_t>(w.p.payload.size());
        if (h.has(fl::FIN)) {
          rcv_nxt_ += 1;
          fin_ = true;
        }
      }
      if (h.has(fl::ACK)) last_ack_ = h.ack;
      last_window_ = h.window;
      mine.push_back(std::move(w));
    }
    return mine;
  }
  std::string& received() { return received_; }
  bool got_fin() const { return fin_; }
  bool got_reset() const { return reset_; }
  std::uint32_t last_ack() const { return last_ack_; }
  std::uint16_t last_window() const { return last_window_; }

 private:
  wire::TcpHeader header(std::uint16_t flags, std::uint32_t seq) const {
    wire::TcpHeader h;
    h.src_port = app_.port;
    h.dst_port = remote_.port;
    h.seq = seq;
    h.ack = (flags & fl::ACK) ? rcv_nxt_ : 0;
    h.flags = flags;
    h.window = window;
    return h;
  }
  zq::Bytes build(const wire::TcpHeader& h, zq::ByteView payload) const {
    zq::Bytes b(wire::ip_header_len(app_.ip.is_v6()) + h.header_len() + payload.size());
    b.resize(wire::build_tcp_packet(b, app_, remote_, h, payload));
    return b;
  }

  SocketAddress app_;
  SocketAddress remote_;
  std::uint32_t snd_nxt_;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t last_ack_ = 0;
  std::uint16_t last_window_ = 0;
  std::string received_;
  bool fin_ = false;
  bool reset_ = false;
};

inline zq::Bytes udp_packet(const SocketAddress& src, const SocketAddress& dst,
                            std::string_view payload) {
  zq::Bytes b(wire::ip_header_len(src.ip.is_v6()) + wire::UDP_HEADER_LEN + payload.size());
  b.resize(wire::build_udp_packet(b, src, dst, view(payload)));
  return b;
}

// The datagram (UDP header and payload) that udp_packet() would carry.
inline zq::Bytes udp_datagram(const SocketAddress& src, const SocketAddress& dst,
                              std::string_view payload) {
  const zq::Bytes packet = udp_packet(src, dst, payload);
  return zq::Bytes(packet.begin() + wire::ip_header_len(src.ip.is_v6()), packet.end());
}

// One IP fragment holding datagram[offset, offset + len) of a `protocol` datagram; bytes past
// the datagram's end are zero.
inline zq::Bytes fragment(const SocketAddress& src, const SocketAddress& dst, std::uint8_t protocol,
                          std::uint32_t id, zq::ByteView datagram, std::size_t offset,
                          std::size_t len, bool more) {
  zq::Bytes b(wire::fragment_header_len(src.ip.is_v6()) + len);
  const std::size_t at =
      wire::emit_fragment_header(b, src.ip, dst.ip, protocol, id, offset, len, more);
  for (std::size_t i = 0; i < len && offset + i < datagram.size(); ++i)
    b[at + i] = datagram[offset + i];
  return b;
}

// A UDP datagram cut into fragments of at most `mtu` bytes, in order, as a kernel sends it.
inline std::vector<zq::Bytes> udp_fragments(const SocketAddress& src, const SocketAddress& dst,
                                            std::string_view payload, std::uint32_t id,
                                            std::size_t mtu = 1500) {
  const zq::Bytes d = udp_datagram(src, dst, payload);
  const std::size_t per = (mtu - wire::fragment_header_len(src.ip.is_v6())) / 8 * 8;
  std::vector<zq::Bytes> out;
  for (std::size_t off = 0; off < d.size(); off += per) {
    const std::size_t len = std::min(per, d.size() - off);
    out.push_back(fragment(src, dst, wire::PROTO_UDP, id, d, off, len, off + len < d.size()));
  }
  return out;
}

}  // namespace rivlet::test
