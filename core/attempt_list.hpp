#pragma once
// The attempt list of the connect loop: which relay and dial address each attempt of a round
// uses, and which carrier. Relays are rotated so the list starts with the relay that last worked;
// every relay's plain attempt and first fallback come before any further fallbacks.

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace zq::core {

inline constexpr std::size_t kAttemptsPerRound = 3;
inline constexpr std::uint32_t kPollFromRound = 2;  // rounds failed before slot 1 polls
inline constexpr std::size_t kPollSlot = 1;
inline constexpr std::chrono::milliseconds kAttemptStagger{700};
inline constexpr std::chrono::seconds kAttemptDeadline{12};

struct ConnectAttempt {
  std::string url;                  // the relay's URL
  std::optional<std::string> dial;  // address to connect to instead of resolving the URL's host
  std::size_t relay = 0;            // index of the relay in the profile
  friend bool operator==(const ConnectAttempt&, const ConnectAttempt&) = default;
};

// The profile's `connect` when present, else the fallback, else nothing.
std::optional<std::string> dial_address(const std::optional<std::string>& connect,
                                        const std::optional<std::string>& fallback);

template <class R>
concept RelayLike = requires(const R& r) {
  { r.url } -> std::convertible_to<std::string>;
  { r.fallback.size() } -> std::convertible_to<std::size_t>;
};

// The attempts of a round list, for relays rotated to start at `next_relay`: first each relay
// without fallback and with its first fallback, then each relay's further fallbacks; an attempt
// equal to the one right before it is dropped.
template <class Relays>
requires RelayLike<typename Relays::value_type> std::vector<ConnectAttempt> build_attempt_list(
    const Relays& relays, const std::optional<std::string>& connect, std::size_t next_relay) {
  const std::size_t n = relays.size();
  const std::size_t modulus = n == 0 ? 1 : n;
  std::vector<ConnectAttempt> first, second;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = (next_relay + j) % modulus;
    const auto& relay = relays[i];
    first.push_back({std::string(relay.url), dial_address(connect, std::nullopt), i});
    if (relay.fallback.size() >= 1) {
      first.push_back(
          {std::string(relay.url), dial_address(connect, std::string(relay.fallback[0])), i});
    }
    for (std::size_t f = 1; f < relay.fallback.size(); ++f) {
      second.push_back(
          {std::string(relay.url), dial_address(connect, std::string(relay.fallback[f])), i});
    }
  }
  std::vector<ConnectAttempt> list;
  list.reserve(first.size() + second.size());
  for (auto* part : {&first, &second}) {
    for (auto& attempt : *part) {
      if (list.empty() || !(list.back() == attempt)) list.push_back(std::move(attempt));
    }
  }
  return list;
}

struct SlotPlan {
  std::size_t attempt = 0;  // index into the attempt list
  bool poll = false;        // use the poll carrier instead of the stream carrier
  friend bool operator==(const SlotPlan&, const SlotPlan&) = default;
};

// The three slots of a round after `failed_rounds` failed rounds: slot s takes attempt
// (3 * failed_rounds + s) mod list length; from the third round on, slot 1 polls when a poll
// carrier exists. An empty list gives no slots.
std::vector<SlotPlan> plan_round(std::size_t list_length, std::uint32_t failed_rounds,
                                 bool poll_available);

// The delay before the attempt in `slot` starts.
std::chrono::milliseconds attempt_stagger(std::size_t slot);

// The third piece of the URL split at '/' (host and port of "https://host:port/path"), or "?".
std::string relay_authority(std::string_view url);

// "tunnel up in {ms} ms (attempt {slot + 1}, relay {authority}, {ip|dns}, {carrier})"
std::string tunnel_up_text(std::chrono::steady_clock::duration elapsed, std::size_t slot,
                           const ConnectAttempt& attempt, std::string_view carrier_name);

// "connect attempt failed: {error}"
std::string attempt_failed_text(const Error& error);

// "tunnel lost after {s} s: {reason, or "open" without one}"
std::string tunnel_lost_text(std::chrono::steady_clock::duration up_for,
                             const std::optional<std::string>& close_reason);

inline constexpr std::string_view kNetworkChangedText = "network changed, reconnecting now";
// The close reason of a live session ended by a reconnect request.
inline constexpr std::string_view kNetworkChangedReason = "network changed";

}  // namespace zq::core
