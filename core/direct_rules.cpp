/*
 * Turns the profile's site and network texts into sorted lookup lists, and answers per flow
 * whether an address or name bypasses the tunnel. Building parses each text, drops what does not
 * parse, then sorts and merges, because the address lookup is a binary search that relies on
 * ranges being ordered and disjoint. Addresses learned at run time live in expiry maps, each with
 * its own mutex and an atomic entry count that lets lookups in an empty map skip the lock. An
 * address is direct when it falls inside a network range and has no live entry in the learned
 * tunnel map.
 */
#include "core/direct_rules.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include "core/site_name.hpp"
#include "data/operator_data.hpp"
#include "runtime/byte_order.hpp"
#include "runtime/utf8_text.hpp"

namespace zq::core {
namespace {

AddressExpiryMap::Key key_of(const IpAddress& address) {
  AddressExpiryMap::Key key;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), key.bytes.begin());
  } else {
    key.bytes = address.to_v6().to_bytes();
    key.v6 = true;
  }
  return key;
}

std::uint32_t v4_value(const std::array<std::uint8_t, 4>& b) { return load_be32(b); }

U128 v6_value(const std::array<std::uint8_t, 16>& b) { return {load_be64(b), load_be64(b, 8)}; }

// The mask with the first `bits` of 64 set.
std::uint64_t high_bits64(unsigned bits) {
  // Shifting a 64-bit value by 64 is undefined, so 0 bits is handled apart. For 8 bits the shift
  // is 56, giving 0xFF00000000000000.
  return bits == 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

// The prefix length: an unsigned 32-bit decimal number, optionally with a leading '+'.
std::optional<std::uint32_t> parse_prefix(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters and values beyond 32 bits are refused here; the upper limit for the
  // address family is checked by the caller.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class Range>
std::vector<Range> merge_sorted(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Range> merged;
  merged.reserve(ranges.size());
  for (const Range& r : ranges) {
    if (!merged.empty() && merged.back().end >= r.start) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// The last range whose start is at most `value` contains it.
template <class Range, class Value>
bool in_ranges(const std::vector<Range>& ranges, const Value& value) {
  // Finds the first range starting after the value, so the one before it is the only candidate.
  // This holds only for merged ranges.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                             [](const Value& v, const Range& r) { return v < r.start; });
  if (it == ranges.begin()) return false;
  --it;
  return !(it->end < value);
}

// Multiplies to 128 bits and folds the halves together, so high product bits also affect the
// result.
std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace

std::size_t AddressKeyHash::operator()(const AddressKey& key) const {
  const std::uint64_t hi = load_be64(key.bytes);
  const std::uint64_t lo = load_be64(key.bytes, 8);
  return mum(hi ^ seed0, lo ^ seed1 ^ (key.v6 ? 0x9E3779B97F4A7C15u : 0));
}

namespace {

AddressKeyHash random_key_hash() {
  std::random_device rd;
  AddressKeyHash hash;
  hash.seed0 = (std::uint64_t{rd()} << 32) | rd();
  hash.seed1 = (std::uint64_t{rd()} << 32) | rd();
  return hash;
}

}  // namespace

AddressExpiryMap::AddressExpiryMap() : entries_(16, random_key_hash()) {}

bool AddressExpiryMap::has_live(const IpAddress& address, Instant now) {
  // Most runs learn nothing; skip the lock while the map is empty.
  if (count_.load(std::memory_order_acquire) == 0) return false;
  // The count was only a hint; the lookup and the removal below need the lock, and the count is
  // updated before it is released.
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key_of(address));
  if (it == entries_.end()) return false;
  if (now < it->second) return true;
  entries_.erase(it);
  count_.store(entries_.size(), std::memory_order_release);
  return false;
}

void AddressExpiryMap::insert(std::span<const std::pair<IpAddress, Instant>> entries, Instant now,
                              std::size_t prune_above) {
  std::lock_guard lock(mutex_);
  // The size is checked before the new entries go in, and live entries are never pruned, so the
  // map can end up larger than the limit.
  if (entries_.size() > prune_above) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second <= now; });
  }
  for (const auto& [address, expiry] : entries) entries_[key_of(address)] = expiry;
  count_.store(entries_.size(), std::memory_order_release);
}

std::size_t AddressExpiryMap::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<Instant> AddressExpiryMap::expiry_of(const IpAddress& address) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key_of(address));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool map_has_live(AddressExpiryMap& map, const IpAddress& address, Instant now) {
  return map.has_live(address, now);
}

std::optional<std::variant<V4Range, V6Range>> parse_direct_net(std::string_view text) {
  text = rt::trim_unicode_space(text);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a view into the text does not provide.
  const std::string address(text.substr(0, slash));
  const auto prefix = parse_prefix(text.substr(slash + 1));
  if (!prefix) return std::nullopt;

  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
    if (*prefix > 32) return std::nullopt;
    const std::uint32_t value = v4_value({bytes[0], bytes[1], bytes[2], bytes[3]});
    const std::uint32_t mask = static_cast<std::uint32_t>(high_bits64(*prefix) >> 32);
    return V4Range{value & mask, value | ~mask};
  }
  // inet_pton takes the RFC 4291 forms only: no brackets, no zone.
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
    if (*prefix > 128) return std::nullopt;
    const U128 value = v6_value(bytes);
    // The prefix is split over two words: 72 sets all 64 high bits and the first 8 low bits, while
    // 48 leaves the low mask zero.
    const U128 mask{high_bits64(std::min<std::uint32_t>(*prefix, 64)),
                    high_bits64(*prefix > 64 ? *prefix - 64 : 0)};
    return V6Range{{value.hi & mask.hi, value.lo & mask.lo},
                   {value.hi | ~mask.hi, value.lo | ~mask.lo}};
  }
  return std::nullopt;
}

std::vector<V4Range> merge_ranges(std::vector<V4Range> ranges) {
  return merge_sorted(std::move(ranges));
}

std::vector<V6Range> merge_ranges(std::vector<V6Range> ranges) {
  return merge_sorted(std::move(ranges));
}

std::shared_ptr<DirectRules> build_direct_rules(std::span<const std::string> direct,
                                                std::span<const std::string> direct_net) {
  auto rules = std::make_shared<DirectRules>();
  for (const auto& text : direct) {
    if (auto site = normalize_site(text)) rules->sites.push_back(std::move(*site));
  }
  // Sorting brings equal names together, which unique needs to remove duplicates.
  std::sort(rules->sites.begin(), rules->sites.end());
  rules->sites.erase(std::unique(rules->sites.begin(), rules->sites.end()), rules->sites.end());

  std::vector<V4Range> v4;
  std::vector<V6Range> v6;
  for (const auto& text : direct_net) {
    const auto range = parse_direct_net(text);
    if (!range) continue;
    if (const auto* r4 = std::get_if<V4Range>(&*range)) {
      v4.push_back(*r4);
    } else {
      v6.push_back(std::get<V6Range>(*range));
    }
  }
  rules->v4_ranges = merge_ranges(std::move(v4));
  rules->v6_ranges = merge_ranges(std::move(v6));
  return rules;
}

// The rules are not const because asking the tunnel map may erase an expired entry. That map is
// consulted only for addresses inside a range, and learned_direct is not read here.
bool is_direct_address(DirectRules& rules, const IpAddress& address, Instant now) {
  bool inside;
  if (address.is_v4()) {
    inside = in_ranges(rules.v4_ranges, v4_value(address.to_v4().to_bytes()));
  } else {
    const auto b = address.to_v6().to_bytes();
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
      inside = in_ranges(rules.v4_ranges, v4_value({b[12], b[13], b[14], b[15]}));
    } else {
      inside = in_ranges(rules.v6_ranges, v6_value(b));
    }
  }
  // The tunnel map is asked with the address as given, mapped or not.
  return inside && !map_has_live(rules.learned_tunnel, address, now);
}

bool is_direct_site(const DirectRules& rules, std::string_view name) {
  return name_in_list(name, std::span<const std::string>(rules.sites));
}

bool is_tunnel_only_site(std::string_view name) {
  return name_in_list(name, data::TUNNEL_ONLY_SITES);
}

}  // namespace zq::core
