#pragma once
// Reassembly of IP fragments (RFC 791 §3.2, RFC 8200 §4.5): applications' kernels cut a datagram
// larger than the adapter's MTU into fragments; the whole packet they make up takes the path an
// unfragmented one would.
//
// Rules:
// - A datagram is known by source, destination and identification (and the protocol in IPv4).
// - Fragments may come in any order. An exact duplicate of a fragment already held changes
//   nothing; any other overlap drops the whole datagram, and its later fragments are dropped
//   until its time is up (RFC 5722).
// - A fragment that is not the last must carry a multiple of 8 bytes. A fragment that reaches
//   past the largest packet is dropped, and so is a datagram whose fragments disagree about its
//   end, or whose first fragment does not hold the whole TCP or UDP header (RFC 7112).
// - A datagram waits at most `timeout` from its first fragment. At most `max_datagrams` wait at
//   once, holding at most `max_bytes`; past either limit the oldest is dropped.
//
// The whole packet is the first fragment's IP header without its fragment fields (in IPv6: the
// fixed header, whose extension headers the stack steps over anyway) followed by the data.
//
// Not thread-safe: the device loop owns it. Time is passed in.

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <variant>

#include "rivlet/config.hpp"
#include "rivlet/wire/packet.hpp"
#include "runtime/bytes.hpp"

namespace rivlet {

class Reassembler {
 public:
  // Charged against max_bytes per fragment besides its data, so that a flood of tiny fragments
  // is bounded by what it costs to hold them.
  static constexpr std::size_t FRAGMENT_OVERHEAD = 64;

  explicit Reassembler(ReassemblyLimits limits) : limits_(limits) {}

  // Takes one fragment (`packet.fragment` is set) that arrived at `now`. Returns the whole
  // packet's bytes once the fragment completes its datagram.
  std::optional<zq::Bytes> add(const wire::ParsedPacket& packet, Instant now);

  // Datagrams waiting for fragments (dropped ones count until their time is up), and the bytes
  // charged for them.
  std::size_t pending() const { return table_.size(); }
  std::size_t pending_bytes() const { return bytes_; }

 private:
  struct Key {
    IpAddress src;
    IpAddress dst;
    std::uint32_t id = 0;
    std::uint8_t protocol = 0;  // IPv4 only
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Datagram {
    Instant deadline;
    std::list<Key>::iterator age;               // place in age_
    std::map<std::uint32_t, zq::Bytes> pieces;  // by offset; none overlap
    std::size_t received = 0;                   // data bytes in `pieces`
    std::size_t charged = 0;                    // counted in bytes_
    std::optional<std::uint32_t> total;         // data length, from the last fragment
    // The first fragment's IP header and upper-layer protocol.
    std::optional<std::variant<wire::Ipv4Header, wire::Ipv6Header>> first;
    std::uint8_t protocol = 0;
    bool dropped = false;  // its later fragments are dropped too
  };
  using Table = std::unordered_map<Key, Datagram, KeyHash>;

  static void log_drop(const Key& k, const char* why);
  void expire(Instant now);
  void evict_oldest();
  void erase(Table::iterator it);
  // Lets go of the datagram's data and keeps it as dropped until its deadline.
  void drop(Datagram& d);
  // Places the fragment's bytes. Returns why the datagram must be dropped, or null.
  const char* place(Datagram& d, const wire::ParsedPacket& p);
  std::optional<zq::Bytes> build(const Datagram& d) const;

  const ReassemblyLimits limits_;
  Table table_;
  std::list<Key> age_;  // oldest first; deadlines come in the same order
  std::size_t bytes_ = 0;
};

}  // namespace rivlet
