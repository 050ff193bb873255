/*
 * Keeps one UDP flow between the application's packets and a single handle that reads and writes
 * it. Arriving payloads are copied into a bounded queue under mu_ and signalled through
 * `readable`; try_read hands them out one per call, after the datagram given to the constructor.
 * Writes leave at once, as one packet or as IP fragments, with the flow's two endpoints swapped.
 * Later reads and non-empty writes push the idle deadline forward, while an arriving packet does
 * not.
 */
#include "rivlet/udp_session.hpp"

#include <algorithm>
#include <cstring>

#include "rivlet/error.hpp"
#include "rivlet/log.hpp"
#include "rivlet/wire/packet.hpp"
#include "runtime/random.hpp"

namespace rivlet::detail {

namespace {

// IPv4's length field counts its own header and IPv6's does not, so the payload limits are 65535 -
// 20 - 8 = 65507 and 65535 - 8 = 65527.
constexpr std::size_t UDP_MAX_V4 = 65535 - wire::IPV4_HEADER_LEN - wire::UDP_HEADER_LEN;
constexpr std::size_t UDP_MAX_V6 = 65535 - wire::UDP_HEADER_LEN;

std::size_t copy_datagram(const zq::Bytes& d, zq::MutableByteView out) {
  const std::size_t n = std::min(d.size(), out.size());
  if (n) std::memcpy(out.data(), d.data(), n);
  return n;
}

zq::Error output_gone() { return {zq::ErrorKind::UnexpectedEof, CHANNEL_CLOSED}; }
zq::Error no_room() { return {zq::ErrorKind::WriteZero, "MTU leaves no room for payload"}; }

// Identification of the fragments of one datagram; only needs to differ between datagrams in
// flight at the same time (RFC 6864).
std::uint32_t next_fragment_id() {
  // One counter serves every session. Values whose low 16 bits are zero are skipped: 0x0001FFFF is
  // followed by 0x00020001.
  static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(zq::rt::random_u64())};
  std::uint32_t id;
  do id = next.fetch_add(1, std::memory_order_relaxed);
  while (static_cast<std::uint16_t>(id) == 0);
  return id;
}

}  // namespace

// `deadline_` must read the clock through `stack_`, which is declared before it and so is already
// set; the parameter has been moved from by then.
UdpSession::UdpSession(std::shared_ptr<StackShared> stack, const SessionKey& key,
                       zq::ByteView first)
    : Session(key),
      stack_(std::move(stack)),
      first_(zq::Bytes(first.begin(), first.end())),
      deadline_(stack_->clock->now() + stack_->config.udp_timeout) {}

bool UdpSession::on_packet(const wire::ParsedPacket& p) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    // Both bounds are needed: empty datagrams add no bytes and are held back by the count alone.
    if (queue_.size() >= MAX_QUEUED || queued_bytes_ + p.payload.size() > MAX_QUEUED_BYTES) {
      ZQ_LOG_TRACE(LOG_UDP, "{}: reader behind, datagram of {} bytes dropped", key(),
                   p.payload.size());
      return false;
    }
    queue_.emplace_back(p.payload.begin(), p.payload.end());
    queued_bytes_ += p.payload.size();
  }
  readable.notify();
  return false;
}

void UdpSession::on_stack_end() {
  {
    std::lock_guard lk(mu_);
    // Datagrams already queued stay readable; try_read reports the end only after the queue is
    // drained.
    ended_ = true;
  }
  readable.notify();
}

UdpSession::ReadAttempt UdpSession::try_read(zq::MutableByteView buffer) {
  std::lock_guard lk(mu_);
  // The opening datagram skips the deadline check, so a late first read still gets it, and the
  // deadline stays where it was.
  if (first_) {
    const std::size_t n = copy_datagram(*first_, buffer);
    first_.reset();
    return {n, {}};
  }
  const Instant now = stack_->clock->now();
  // The deadline is looked at before the queue: an idle flow times out even if a datagram came.
  if (now >= deadline_) return {zq::Error(zq::ErrorKind::TimedOut, "UDP session timed out"), {}};
  deadline_ = now + stack_->config.udp_timeout;
  if (!queue_.empty()) {
    const std::size_t n = copy_datagram(queue_.front(), buffer);
    // The full size is subtracted even if the buffer took only part, matching what on_packet
    // added.
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    return {n, {}};
  }
  if (ended_) return {std::size_t{0}, {}};
  return {std::nullopt, deadline_};
}

zq::Result<std::size_t> UdpSession::write(zq::ByteView datagram) {
  // Nothing to send is no datagram.
  if (datagram.empty()) return std::size_t{0};
  {
    std::lock_guard lk(mu_);
    deadline_ = stack_->clock->now() + stack_->config.udp_timeout;
  }
  const SessionKey& k = key();
  const bool v6 = k.src.ip.is_v6();
  if (datagram.size() > (v6 ? UDP_MAX_V6 : UDP_MAX_V4))
    return zq::invalid_input("datagram larger than UDP allows");
  const std::size_t mtu = stack_->config.mtu;
  const std::size_t ip_len = wire::ip_header_len(v6);
  const std::size_t udp_len = wire::UDP_HEADER_LEN + datagram.size();
  const zq::MutableByteView scratch = packet_scratch();
  if (mtu <= ip_len + wire::UDP_HEADER_LEN) return no_room();

  if (ip_len + udp_len <= mtu) {
    const std::size_t n = wire::build_udp_packet(scratch, k.dst, k.src, datagram);
    if (!stack_->write_packet(scratch.first(n))) return output_gone();
    return datagram.size();
  }

  // Larger than one packet: build the whole UDP datagram once, then cut it into fragments of a
  // multiple of 8 bytes each (the last one takes the rest).
  const std::size_t headers = wire::fragment_header_len(v6);
  // Fragment offsets count units of 8 bytes. With an MTU of 1500 and 48 bytes of headers, 1452 is
  // rounded down to 1448. The comparison keeps the unsigned subtraction from wrapping.
  const std::size_t per = mtu > headers ? (mtu - headers) / 8 * 8 : 0;
  if (per == 0) return no_room();
  // The UDP header sits at the front of this buffer, so it travels in the first fragment only and
  // the offsets include it.
  zq::Bytes whole(udp_len);
  std::memcpy(whole.data() + wire::UDP_HEADER_LEN, datagram.data(), datagram.size());
  wire::UdpHeader h;
  h.src_port = k.dst.port;
  h.dst_port = k.src.port;
  h.emit(whole, datagram.size(), k.dst.ip, k.src.ip);

  const std::uint32_t id = next_fragment_id();
  for (std::size_t off = 0; off < udp_len; off += per) {
    // With 3000 bytes of payload and `per` 1448, udp_len is 3008: the fragments start at 0, 1448
    // and 2896, and the last has 112 bytes and no more-fragments flag.
    const std::size_t len = std::min(per, udp_len - off);
    const std::size_t at = wire::emit_fragment_header(scratch, k.dst.ip, k.src.ip, wire::PROTO_UDP,
                                                      id, off, len, off + len < udp_len);
    std::memcpy(scratch.data() + at, whole.data() + off, len);
    if (!stack_->write_packet(scratch.first(at + len))) return output_gone();
  }
  return datagram.size();
}

void UdpSession::release() {
  // The exchange lets only the first caller through, so repeated releases remove the session once.
  if (!removed_.exchange(true)) stack_->remove(key(), this);
}

}  // namespace rivlet::detail
