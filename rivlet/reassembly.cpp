/*
 * Collects IP fragments per datagram and returns the rebuilt packet once its data is complete.
 * add() expires old entries, checks the fragment, finds or creates its datagram, lets place()
 * store the data, enforces the limits and finally calls build(). The table and the age list hold
 * the same keys, and bytes_ equals the sum of the datagrams' charges, so removal goes through
 * erase(). A datagram with conflicting fragments stays as an empty, dropped entry until it expires
 * or is evicted.
 */
#include "rivlet/reassembly.hpp"

#include <algorithm>
#include <cstring>

#include "rivlet/log.hpp"

namespace rivlet {

namespace {

// Most data a whole packet can carry behind its IP header (the IPv4 total length, the IPv6
// payload length).
std::size_t max_data(bool v6) {
  // The IPv4 figure assumes a header without options; build() checks again with the real header
  // length.
  return v6 ? wire::IPV4_MAX_PACKET : wire::IPV4_MAX_PACKET - wire::IPV4_HEADER_LEN;
}

// The part of the transport header the first fragment must hold.
std::size_t transport_header_len(std::uint8_t protocol) {
  switch (protocol) {
    case wire::PROTO_TCP: return wire::TCP_HEADER_LEN;
    case wire::PROTO_UDP: return wire::UDP_HEADER_LEN;
    default: return 0;
  }
}

}  // namespace

void Reassembler::log_drop(const Key& k, const char* why) {
  ZQ_LOG_DEBUG(LOG_STACK, "fragments of {} -> {} id {} dropped: {}", k.src, k.dst, k.id, why);
}

std::size_t Reassembler::KeyHash::operator()(const Key& k) const noexcept {
  const std::hash<IpAddress> h;
  std::size_t v = h(k.src);
  v ^= h(k.dst) + 0x9E3779B97F4A7C15ull + (v << 6) + (v >> 2);
  v ^= ((std::size_t(k.id) << 8) | k.protocol) * 0xC2B2AE3D27D4EB4Full;
  return v;
}

std::optional<zq::Bytes> Reassembler::add(const wire::ParsedPacket& p, Instant now) {
  // Runs first so that a late fragment starts a new datagram instead of joining an expired one.
  expire(now);
  const std::size_t len = p.payload.size();
  const std::size_t end = std::size_t{p.place.offset} + len;
  // Fragment offsets count in units of 8 bytes, so only the last fragment may have another length:
  // 1480 bytes can be followed by more, 1481 cannot.
  if (p.place.more && (len == 0 || len % 8 != 0)) {
    ZQ_LOG_DEBUG(LOG_STACK, "fragment of {} -> {} dropped: {} bytes before more fragments",
                 p.src_ip(), p.dst_ip(), len);
    return std::nullopt;
  }
  if (end > max_data(p.is_v6())) {
    ZQ_LOG_DEBUG(LOG_STACK, "fragment of {} -> {} dropped: it ends past the largest packet",
                 p.src_ip(), p.dst_ip());
    return std::nullopt;
  }

  // IPv6 leaves the protocol out of the key, as fragments of one datagram may name different ones;
  // build() takes the first fragment's.
  const Key key{p.src_ip(), p.dst_ip(), p.place.id, p.is_v6() ? std::uint8_t{0} : p.protocol};
  auto it = table_.find(key);
  if (it == table_.end()) {
    while (!age_.empty() && table_.size() >= std::max<std::size_t>(limits_.max_datagrams, 1))
      evict_oldest();
    age_.push_back(key);
    it = table_.emplace(key, Datagram{}).first;
    // Set once and not extended by later fragments. With a constant timeout and a clock that does
    // not go back, age order is also deadline order, which expire() relies on.
    it->second.deadline = now + limits_.timeout;
    it->second.age = std::prev(age_.end());
  }
  Datagram& d = it->second;
  // Swallows the remaining fragments of a refused datagram, which would otherwise open a fresh
  // entry.
  if (d.dropped) return std::nullopt;
  if (const char* why = place(d, p)) {
    log_drop(key, why);
    drop(d);
    return std::nullopt;
  }
  while (bytes_ > limits_.max_bytes) {
    // Worked out before the eviction, which may destroy this very datagram and leave `d` and `it`
    // dangling.
    const bool self = age_.front() == key;
    evict_oldest();
    if (self) return std::nullopt;
  }
  // Stored pieces never overlap, so a byte count equal to the total means there are no gaps.
  if (!d.total || !d.first || d.received != *d.total) return std::nullopt;
  std::optional<zq::Bytes> whole = build(d);
  if (!whole) {
    log_drop(key, "the whole packet is too long");
  }
  erase(it);
  return whole;
}

const char* Reassembler::place(Datagram& d, const wire::ParsedPacket& p) {
  const zq::ByteView data = p.payload;
  const std::uint32_t start = p.place.offset;
  const std::uint32_t end = start + static_cast<std::uint32_t>(data.size());
  if (!p.place.more) {
    if (d.total && *d.total != end) return "two different ends";
    if (!d.pieces.empty()) {
      const auto& [last_start, last] = *d.pieces.rbegin();
      if (last_start + last.size() > end) return "data past its end";
    }
  } else if (d.total && end > *d.total) {
    return "data past its end";
  }

  // Fragments do not overlap, so only the neighbours of `start` can meet the new one.
  auto next = d.pieces.lower_bound(start);
  if (next != d.pieces.end() && next->first == start && next->second.size() == data.size() &&
      std::equal(data.begin(), data.end(), next->second.begin())) {
    return nullptr;  // an exact duplicate
  }
  // With a piece held at 2960, a new one at 1480 may carry 1480 bytes; 1488 would end at 2968 and
  // overlap.
  if (next != d.pieces.end() && next->first < end) return "overlapping fragments";
  if (next != d.pieces.begin()) {
    const auto& [prev_start, prev] = *std::prev(next);
    if (prev_start + prev.size() > start) return "overlapping fragments";
  }

  if (start == 0) {
    // RFC 7112: the first fragment holds the whole transport header.
    if (data.size() < transport_header_len(p.protocol)) return "a short first fragment";
    d.first = p.ip;
    d.protocol = p.protocol;
  }
  // An empty last fragment still sets the total here, though it adds no piece.
  if (!p.place.more) d.total = end;
  if (data.empty()) return nullptr;
  d.pieces.emplace_hint(next, start, zq::Bytes(data.begin(), data.end()));
  d.received += data.size();
  // The same charge goes to the datagram and the overall sum, so erase() and drop() can later
  // subtract exactly what was added.
  const std::size_t charge = data.size() + FRAGMENT_OVERHEAD;
  d.charged += charge;
  bytes_ += charge;
  return nullptr;
}

std::optional<zq::Bytes> Reassembler::build(const Datagram& d) const {
  const std::size_t total = *d.total;
  zq::Bytes out;
  std::size_t at;
  if (const auto* v4 = std::get_if<wire::Ipv4Header>(&*d.first)) {
    wire::Ipv4Header h = *v4;
    h.more_fragments = false;
    h.fragment_offset = 0;
    at = h.header_len();
    // Options can push an accepted length over the limit: a 24-byte header with 65515 bytes of
    // data makes 65539.
    if (at + total > wire::IPV4_MAX_PACKET) return std::nullopt;
    h.payload_len = static_cast<std::uint16_t>(total);
    out.resize(at + total);
    h.emit(out);
  } else {
    wire::Ipv6Header h = std::get<wire::Ipv6Header>(*d.first);
    // The rebuilt packet has the transport header directly behind the fixed header, so the length
    // covers only the reassembled data.
    h.next_header = d.protocol;
    h.payload_len = static_cast<std::uint16_t>(total);
    at = wire::IPV6_HEADER_LEN;
    out.resize(at + total);
    h.emit(out);
  }
  for (const auto& [offset, piece] : d.pieces)
    std::memcpy(out.data() + at + offset, piece.data(), piece.size());
  return out;
}

void Reassembler::expire(Instant now) {
  while (!age_.empty()) {
    auto it = table_.find(age_.front());
    if (it->second.deadline > now) return;
    if (!it->second.dropped) {
      log_drop(it->first, "reassembly timed out");
    }
    erase(it);
  }
}

// Needs a nonempty age list. In the byte-limit loop that holds because a sum above the limit means
// some datagram is still charged.
void Reassembler::evict_oldest() {
  auto it = table_.find(age_.front());
  if (!it->second.dropped) {
    log_drop(it->first, "too much waiting for reassembly");
  }
  erase(it);
}

void Reassembler::erase(Table::iterator it) {
  bytes_ -= it->second.charged;
  // Both lines read the entry, so the table erase must come last.
  age_.erase(it->second.age);
  table_.erase(it);
}

void Reassembler::drop(Datagram& d) {
  bytes_ -= d.charged;
  // Zeroed so that the later erase() does not subtract the charge twice. The entry keeps its place
  // in the table and the age list.
  d.charged = 0;
  d.received = 0;
  d.pieces.clear();
  d.first.reset();
  d.dropped = true;
}

}  // namespace rivlet
