#pragma once
// The answer to "may this flow bypass the tunnel?": the networks and sites that the profile sends
// around the tunnel, plus two maps of addresses learned from DNS answers while the engine runs.
// One DirectRules per engine run, shared by every flow task. The lists never change after
// building and need no lock; each learned map has its own.

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace zq::core {

using Instant = std::chrono::steady_clock::time_point;
using IpAddress = boost::asio::ip::address;

// A 128-bit number, compared as big-endian address bytes.
struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  friend auto operator<=>(const U128&, const U128&) = default;
};

// Inclusive ranges of addresses read as big-endian numbers.
struct V4Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const V4Range&, const V4Range&) = default;
};
struct V6Range {
  U128 start;
  U128 end;
  friend bool operator==(const V6Range&, const V6Range&) = default;
};

// Address bytes and family: two addresses are equal when both are.
struct AddressKey {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
  friend bool operator==(const AddressKey&, const AddressKey&) = default;
};

// Keyed with per-map random seeds, since DNS answers choose the keys.
struct AddressKeyHash {
  std::uint64_t seed0 = 0;
  std::uint64_t seed1 = 0;
  std::size_t operator()(const AddressKey& key) const;
};

// IP address to expiry instant. An entry is live while now is strictly earlier than its expiry.
// Safe for concurrent use; the lock is held for one lookup or one batch of insertions.
class AddressExpiryMap {
 public:
  AddressExpiryMap();
  AddressExpiryMap(const AddressExpiryMap&) = delete;
  AddressExpiryMap& operator=(const AddressExpiryMap&) = delete;

  // True when the address has a live entry; a dead entry found for it is removed.
  bool has_live(const IpAddress& address, Instant now);

  // Stores each (address, expiry), replacing the expiry of an address already present. When the
  // map holds more than `prune_above` entries, every entry that is dead at `now` goes first.
  void insert(std::span<const std::pair<IpAddress, Instant>> entries, Instant now,
              std::size_t prune_above);

  std::size_t size() const;
  std::optional<Instant> expiry_of(const IpAddress& address) const;

  using Key = AddressKey;
  using KeyHash = AddressKeyHash;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Key, Instant, KeyHash> entries_;  // guarded by mutex_
  std::atomic<std::size_t> count_{0};                  // entries_.size(), readable without the lock
};

// True when the map holds a live entry for the address (a dead one is removed on the way).
bool map_has_live(AddressExpiryMap& map, const IpAddress& address, Instant now);

struct DirectRules {
  std::vector<std::string> sites;   // normalised, sorted by bytes, unique
  std::vector<V4Range> v4_ranges;   // sorted by start then end, overlaps merged
  std::vector<V6Range> v6_ranges;   // the same for IPv6
  AddressExpiryMap learned_direct;  // addresses of names in `sites`
  AddressExpiryMap learned_tunnel;  // addresses of tunnel-only names

  bool has_networks() const { return !v4_ranges.empty() || !v6_ranges.empty(); }
};

// Builds the rules from the profile's `direct` and `direct_net` texts. Never fails: entries that
// cannot be used are left out.
std::shared_ptr<DirectRules> build_direct_rules(std::span<const std::string> direct,
                                                std::span<const std::string> direct_net);

// One `direct_net` text ("address/prefix") as a range, host bits ignored; nothing when unusable.
std::optional<std::variant<V4Range, V6Range>> parse_direct_net(std::string_view text);

// Sorts and merges overlapping ranges; ranges that only touch stay apart.
std::vector<V4Range> merge_ranges(std::vector<V4Range> ranges);
std::vector<V6Range> merge_ranges(std::vector<V6Range> ranges);

// The address lies in a direct network (an IPv4-mapped IPv6 address counts as its IPv4 address)
// and is not a live entry of `learned_tunnel`.
bool is_direct_address(DirectRules& rules, const IpAddress& address, Instant now);

// The name is one of `sites` or lies below one of them.
bool is_direct_site(const DirectRules& rules, std::string_view name);

// The name is one of the built-in tunnel-only suffixes or lies below one of them.
bool is_tunnel_only_site(std::string_view name);

}  // namespace zq::core
