/*
 * Reads, writes and prints TCP headers and verifies segment checksums. Parsing copies the fixed
 * fields and the raw option bytes but leaves the payload as a view; options are decoded only when
 * mss() walks them. Emitting derives the data offset and checksum afresh, whatever was parsed
 * before.
 */
#include "rivlet/wire/tcp.hpp"

#include <fmt/format.h>

#include "rivlet/wire/checksum.hpp"
#include "rivlet/wire/ip.hpp"

namespace rivlet::wire {

zq::Result<TcpHeader::Parsed> TcpHeader::parse(zq::ByteView s) {
  namespace f = tcp_field;
  if (s.size() < TCP_HEADER_LEN) return zq::invalid_data("tcp: truncated header");
  // The field counts 32-bit words, so 5 means 20 bytes and its maximum, 15, means 60. That leaves
  // at most 40 option bytes, just what the `options` array holds, and the check below keeps the
  // copy inside the segment.
  const std::size_t hlen = std::size_t{f::DATA_OFFSET.get(s)} * 4;
  if (hlen < TCP_HEADER_LEN || hlen > s.size()) return zq::invalid_data("tcp: bad header length");
  Parsed out;
  TcpHeader& h = out.header;
  h.src_port = f::SRC_PORT.get(s);
  h.dst_port = f::DST_PORT.get(s);
  h.seq = f::SEQ.get(s);
  h.ack = f::ACK.get(s);
  h.flags = f::FLAGS.get(s);
  h.window = f::WINDOW.get(s);
  h.checksum = f::CHECKSUM.get(s);
  h.urgent = f::URGENT.get(s);
  h.options_len = static_cast<std::uint8_t>(hlen - TCP_HEADER_LEN);
  std::copy(s.begin() + f::OPTIONS, s.begin() + hlen, h.options.begin());
  out.payload = s.subspan(hlen);
  return out;
}

// Replaces all earlier options, or leaves them untouched on failure. Each value takes 4 bytes, so
// ten fit; 1460 (0x05B4) is stored as 2, 4, 0x05, 0xB4.
zq::Status TcpHeader::set_mss_options(std::span<const std::uint16_t> values) {
  if (values.size() * 4 > TCP_MAX_OPTIONS) return zq::invalid_input("tcp: options do not fit");
  options_len = 0;
  for (std::uint16_t v : values) {
    options[options_len++] = TCP_OPTION_MSS;
    options[options_len++] = 4;
    options[options_len++] = static_cast<std::uint8_t>(v >> 8);
    options[options_len++] = static_cast<std::uint8_t>(v);
  }
  return {};
}

std::optional<std::uint16_t> TcpHeader::mss() const {
  std::size_t i = 0;
  while (i < options_len) {
    const std::uint8_t kind = options[i];
    if (kind == TCP_OPTION_END) break;
    if (kind == TCP_OPTION_NOP) {
      ++i;
      continue;
    }
    if (i + 1 >= options_len) break;
    const std::size_t len = options[i + 1];
    // The length counts the kind and length bytes themselves, so it is at least 2. Accepting 0
    // would keep `i` in place and loop forever.
    if (len < 2 || i + len > options_len) break;
    if (kind == TCP_OPTION_MSS && len == 4)
      return static_cast<std::uint16_t>((options[i + 2] << 8) | options[i + 3]);
    i += len;
  }
  return std::nullopt;
}

void TcpHeader::emit(zq::MutableByteView o, std::size_t payload_len, const IpAddress& src,
                     const IpAddress& dst, bool pseudo_header_only) const {
  namespace f = tcp_field;
  const std::size_t hlen = header_len();
  // The fill also zeroes the checksum field, which must count as zero when the header is summed
  // below.
  std::fill_n(o.begin(), hlen, TCP_OPTION_END);  // also the padding behind the options
  f::SRC_PORT.put(o, src_port);
  f::DST_PORT.put(o, dst_port);
  f::SEQ.put(o, seq);
  f::ACK.put(o, ack);
  f::DATA_OFFSET.put(o, static_cast<std::uint8_t>(hlen / 4));
  f::FLAGS.put(o, flags);
  f::WINDOW.put(o, window);
  f::URGENT.put(o, urgent);
  std::copy_n(options.data(), options_len, o.data() + f::OPTIONS);
  const std::size_t total = hlen + payload_len;
  Checksum c;
  c.add_pseudo_header(src, dst, PROTO_TCP, static_cast<std::uint32_t>(total));
  if (pseudo_header_only) {
    f::CHECKSUM.put(o, static_cast<std::uint16_t>(~c.finish()));  // the folded sum itself
    return;
  }
  c.add(o.first(total));
  f::CHECKSUM.put(o, c.finish());
}

std::string TcpHeader::summary() const {
  // The order here is the order of the output; NS has no entry and is not printed.
  static constexpr std::pair<std::uint16_t, const char*> names[] = {
      {tcp_flags::CWR, "CWR"}, {tcp_flags::ECE, "ECE"}, {tcp_flags::URG, "URG"},
      {tcp_flags::ACK, "ACK"}, {tcp_flags::PSH, "PSH"}, {tcp_flags::RST, "RST"},
      {tcp_flags::SYN, "SYN"}, {tcp_flags::FIN, "FIN"}};
  std::string f;
  for (const auto& [bit, name] : names) {
    if (!has(bit)) continue;
    if (!f.empty()) f += ' ';
    f += name;
  }
  return fmt::format("TcpHeader {{ seq: {}, ack: {}, flags: {} }}", seq, ack, f);
}

bool tcp_checksum_ok(zq::ByteView segment, const IpAddress& src, const IpAddress& dst) {
  Checksum c;
  // The size enters the pseudo-header, so the view must end exactly where the segment does,
  // without trailing padding.
  c.add_pseudo_header(src, dst, PROTO_TCP, static_cast<std::uint32_t>(segment.size()));
  c.add(segment);
  return c.verifies();
}

}  // namespace rivlet::wire
