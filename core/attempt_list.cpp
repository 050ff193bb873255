/*
 * Plans which list entries a connect round tries and when each starts, and builds the log texts
 * for the outcome. The functions keep no state: the caller passes in the count of failed rounds,
 * and the plan follows from it.
 */
#include "core/attempt_list.hpp"

#include <fmt/format.h>

namespace zq::core {

std::optional<std::string> dial_address(const std::optional<std::string>& connect,
                                        const std::optional<std::string>& fallback) {
  return connect ? connect : fallback;
}

std::vector<SlotPlan> plan_round(std::size_t list_length, std::uint32_t failed_rounds,
                                 bool poll_available) {
  std::vector<SlotPlan> slots;
  // Also keeps the modulo below from dividing by zero.
  if (list_length == 0) return slots;
  // Widened to 64 bits so the product cannot wrap. With 4 entries and 2 failed rounds the base is
  // 6, so the slots take entries 2, 3 and 0, and slot 1 may poll. A single entry fills all three
  // slots.
  const std::uint64_t base = std::uint64_t{failed_rounds} * kAttemptsPerRound;
  for (std::size_t s = 0; s < kAttemptsPerRound; ++s) {
    slots.push_back({static_cast<std::size_t>((base + s) % list_length),
                     failed_rounds >= kPollFromRound && s == kPollSlot && poll_available});
  }
  return slots;
}

// Slots 0, 1 and 2 start after 0, 700 and 1400 ms.
std::chrono::milliseconds attempt_stagger(std::size_t slot) {
  return kAttemptStagger * static_cast<std::int64_t>(slot);
}

std::string relay_authority(std::string_view url) {
  std::size_t start = 0;
  for (int piece = 0; piece < 2; ++piece) {
    const auto slash = url.find('/', start);
    if (slash == std::string_view::npos) return "?";
    start = slash + 1;
  }
  return std::string(url.substr(start, url.find('/', start) - start));
}

std::string tunnel_up_text(std::chrono::steady_clock::duration elapsed, std::size_t slot,
                           const ConnectAttempt& attempt, std::string_view carrier_name) {
  return fmt::format("tunnel up in {} ms (attempt {}, relay {}, {}, {})",
                     std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                     slot + 1, relay_authority(attempt.url), attempt.dial ? "ip" : "dns",
                     carrier_name);
}

std::string attempt_failed_text(const Error& error) {
  return fmt::format("connect attempt failed: {}", error.text());
}

std::string tunnel_lost_text(std::chrono::steady_clock::duration up_for,
                             const std::optional<std::string>& close_reason) {
  return fmt::format("tunnel lost after {} s: {}",
                     std::chrono::duration_cast<std::chrono::seconds>(up_for).count(),
                     close_reason.value_or("open"));
}

}  // namespace zq::core
