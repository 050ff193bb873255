/*
 * Checks the pure planning and text functions behind a connect round. First the relays and their
 * fallback addresses are flattened into an ordered attempt list, beginning at a chosen relay; then
 * a round number picks three entries of that list, one for each slot, and may mark one for
 * polling. The last test fixes the wording of the log lines that report the outcome. No clock or
 * network is involved, so results depend on the arguments alone.
 */
#include "core/attempt_list.hpp"

#include "control/profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::core {
namespace {

using namespace std::chrono_literals;

using TestRelay = Relay;  // the profile's own relay type

// Three shapes of relay: two fallbacks, none and one. Just the first has a fallback beyond its
// first, so "a2" is the entry that moves to the end of the lists below.
const std::vector<TestRelay> kRelays = {
    {"https://a.example:443/t", {"a1", "a2"}},
    {"https://b.example:443/t", {}},
    {"https://c.example:443/t", {"c1"}},
};

// An empty dial stands for resolving the relay's own host name; the index ties the attempt to its
// place in kRelays.
ConnectAttempt at(std::size_t relay, std::optional<std::string> dial) {
  return {kRelays[relay].url, std::move(dial), relay};
}

TEST(AttemptList, RotatesAndPutsFurtherFallbacksLast) {
  // Starting at relay 1 the order is b, c, a. Each relay is followed by its first fallback, if it
  // has one, and "a2" comes after all of them.
  EXPECT_EQ(build_attempt_list(kRelays, std::nullopt, 1),
            (std::vector<ConnectAttempt>{at(1, {}), at(2, {}), at(2, "c1"), at(0, {}), at(0, "a1"),
                                         at(0, "a2")}));
  EXPECT_EQ(build_attempt_list(kRelays, std::nullopt, 0),
            (std::vector<ConnectAttempt>{at(0, {}), at(0, "a1"), at(1, {}), at(2, {}), at(2, "c1"),
                                         at(0, "a2")}));
}

TEST(AttemptList, ConnectOverridesEveryDialAndAdjacentDuplicatesGo) {
  // Without further fallbacks every relay collapses to one attempt.
  EXPECT_EQ(build_attempt_list(std::vector<TestRelay>(kRelays.begin() + 1, kRelays.end()), "x", 0),
            (std::vector<ConnectAttempt>{{kRelays[1].url, "x", 0}, {kRelays[2].url, "x", 1}}));
  // Before merging, the list is b, c, c, a, a, a, all dialling "x"; runs of equal neighbours fold
  // into b, c, a.
  EXPECT_EQ(build_attempt_list(kRelays, "x", 1),
            (std::vector<ConnectAttempt>{at(1, "x"), at(2, "x"), at(0, "x")}));
  // Starting at a, a2's attempt sits apart from a's others: duplicates not adjacent stay.
  EXPECT_EQ(build_attempt_list(kRelays, "x", 0),
            (std::vector<ConnectAttempt>{at(0, "x"), at(1, "x"), at(2, "x"), at(0, "x")}));
}

TEST(AttemptList, RoundPlan) {
  // One relay, no fallback: the same attempt in every slot; from the third round slot 1 polls.
  const std::vector<TestRelay> one = {{"https://r.example/t", {}}};
  ASSERT_EQ(build_attempt_list(one, std::nullopt, 0).size(), 1u);
  // Slot s of round r takes entry (3r + s) modulo the list length, so a list of one entry fills
  // all three slots with entry 0.
  EXPECT_EQ(plan_round(1, 0, true), (std::vector<SlotPlan>{{0, false}, {0, false}, {0, false}}));
  EXPECT_EQ(plan_round(1, 1, true), (std::vector<SlotPlan>{{0, false}, {0, false}, {0, false}}));
  // Rounds count from 0, so 2 is the third round. Slot 1 polls there if the last argument allows
  // it, as the next line shows with false.
  EXPECT_EQ(plan_round(1, 2, true), (std::vector<SlotPlan>{{0, false}, {0, true}, {0, false}}));
  EXPECT_EQ(plan_round(1, 2, false), (std::vector<SlotPlan>{{0, false}, {0, false}, {0, false}}));
  // Six attempts: rounds walk through them three at a time.
  EXPECT_EQ(plan_round(6, 1, true), (std::vector<SlotPlan>{{3, false}, {4, false}, {5, false}}));
  EXPECT_EQ(plan_round(6, 2, true), (std::vector<SlotPlan>{{0, false}, {1, true}, {2, false}}));
  // A round may wrap in the middle: 3, 4 and 5 modulo 4 give entries 3, 0 and 1.
  EXPECT_EQ(plan_round(4, 1, false), (std::vector<SlotPlan>{{3, false}, {0, false}, {1, false}}));
  // An empty list gives an empty plan, so callers must not count on three slots.
  EXPECT_TRUE(plan_round(0, 5, true).empty());
  // Each slot starts 700 ms after the one before it, which makes 1400 ms for slot 2.
  EXPECT_EQ(attempt_stagger(2), 1400ms);
}

TEST(AttemptList, LogTexts) {
  EXPECT_EQ(relay_authority("https://relay.example:8443/tunnel"), "relay.example:8443");
  EXPECT_EQ(relay_authority("https://relay.example:8443"), "relay.example:8443");
  // Without a scheme no authority can be picked out, and the log shows a question mark instead of
  // failing.
  EXPECT_EQ(relay_authority("relay.example/x"), "?");
  // The time is cut, not rounded, to whole milliseconds, and slot index 1 is printed as attempt 2.
  // A dial address prints as "ip", none as "dns".
  EXPECT_EQ(tunnel_up_text(1234567us, 1, {"https://r.example:443/t", "192.0.2.1", 0}, "poll"),
            "tunnel up in 1234 ms (attempt 2, relay r.example:443, ip, poll)");
  EXPECT_EQ(tunnel_up_text(5ms, 0, {"https://r.example:443/t", std::nullopt, 0}, "stream"),
            "tunnel up in 5 ms (attempt 1, relay r.example:443, dns, stream)");
  EXPECT_EQ(tunnel_lost_text(61500ms, "idle timeout"), "tunnel lost after 61 s: idle timeout");
  // A session without a close reason is reported as "open".
  EXPECT_EQ(tunnel_lost_text(3s, std::nullopt), "tunnel lost after 3 s: open");
  EXPECT_EQ(attempt_failed_text(Error(ErrorKind::Other, "server closed during handshake")),
            "connect attempt failed: server closed during handshake");
}

}  // namespace
}  // namespace zq::core
