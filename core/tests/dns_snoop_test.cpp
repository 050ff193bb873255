/*
 * Feeds hand-built DNS responses to the snooping code and checks which addresses end up in the
 * learned maps and when they expire. DnsMessage assembles the bytes, build_direct_rules supplies
 * the sites and networks, and snoop_dns_answer writes into the learned_direct or learned_tunnel
 * map of those rules. Time is passed in as an argument, counted from one fixed instant, so
 * expiries can be compared exactly. The later tests cover malformed messages, pruning of a full
 * map and the choice of flows worth snooping.
 */
#include "core/dns_snoop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::core {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

const Instant t0{std::chrono::hours(1)};

// Builds DNS responses: a header, questions, and answer records whose owner names point back at
// the first question.
class DnsMessage {
 public:
  // Writes one question whatever count is passed: `questions` only fills the header field, so 2
  // gives a header that claims more than follows. The question must start at offset 12, right
  // after the header, because the records' owner names point there.
  explicit DnsMessage(const std::string& question, std::uint16_t questions = 1) {
    bytes_ = {0x12, 0x34, 0x81, 0x80, 0, static_cast<std::uint8_t>(questions), 0, 0, 0, 0, 0, 0};
    put_name(question);
    put16(1), put16(1);
  }
  // True sets the top bit of the flags, which marks a response; false clears it and leaves a
  // query. The constructor already starts with a response.
  DnsMessage& query_bit(bool on) {
    bytes_[2] = on ? 0x81 : 0x01;
    return *this;
  }
  // Numbers go out high byte first, the TTL as two halves: 86400 is 0x00015180, written as 0x0001
  // and then 0x5180. `data` is not checked against the type, which lets a test build an A record
  // of the wrong length.
  DnsMessage& record(std::uint16_t type, std::uint32_t ttl, Bytes data) {
    bytes_.push_back(0xC0), bytes_.push_back(12);
    put16(type), put16(1);
    put16(static_cast<std::uint16_t>(ttl >> 16)), put16(static_cast<std::uint16_t>(ttl));
    put16(static_cast<std::uint16_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    ++answers_;
    // The header's answer count is rewritten after each record, so the message is consistent
    // wherever a chain of calls ends.
    bytes_[6] = static_cast<std::uint8_t>(answers_ >> 8),
    bytes_[7] = static_cast<std::uint8_t>(answers_);
    return *this;
  }
  DnsMessage& a(const char* address, std::uint32_t ttl = 300) {
    const auto b = make_address(address).to_v4().to_bytes();
    return record(1, ttl, Bytes(b.begin(), b.end()));
  }
  DnsMessage& aaaa(const char* address, std::uint32_t ttl = 300) {
    const auto b = make_address(address).to_v6().to_bytes();
    return record(28, ttl, Bytes(b.begin(), b.end()));
  }
  // put_name can only append to bytes_, so the message is swapped out for an empty buffer, the
  // target is encoded there, and the second swap restores the message and leaves the encoded name
  // in `data`.
  DnsMessage& cname(const std::string& target) {
    Bytes data;
    std::swap(bytes_, data);
    put_name(target);
    std::swap(bytes_, data);
    return record(5, 300, data);
  }
  Bytes bytes() const { return bytes_; }

 private:
  void put16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(v));
  }
  // Encodes a name as length-prefixed labels with a closing zero: "bank.example" becomes 4 "bank"
  // 7 "example" 0. An empty name gives just the zero.
  void put_name(const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
      auto dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      bytes_.push_back(static_cast<std::uint8_t>(dot - start));
      bytes_.insert(bytes_.end(), name.begin() + start, name.begin() + dot);
      start = dot + 1;
    }
    bytes_.push_back(0);
  }
  Bytes bytes_;
  std::uint16_t answers_ = 0;
};

std::shared_ptr<DirectRules> rules(std::vector<std::string> sites, std::vector<std::string> nets) {
  return build_direct_rules(sites, nets);
}

// Four records give a count of 3 because the CNAME carries no address. The addresses are kept
// under the question's name, not the alias, and that name matches the site as a subdomain and
// regardless of case.
TEST(DnsSnoop, RecordsEveryAddressOfADirectSiteAnswer) {
  auto r = rules({"bank.example"}, {});
  auto msg = DnsMessage("www.Bank.Example")
                 .cname("edge.cdn.example")
                 .a("192.0.2.10")
                 .a("192.0.2.11", 86400)
                 .aaaa("2001:db8::5", 0)
                 .bytes();
  EXPECT_EQ(snoop_dns_answer(*r, msg, t0), 3u);
  EXPECT_EQ(r->learned_direct.size(), 3u);
  EXPECT_EQ(r->learned_tunnel.size(), 0u);
  EXPECT_EQ(r->learned_direct.expiry_of(make_address("192.0.2.10")), t0 + 300s);
  EXPECT_EQ(r->learned_direct.expiry_of(make_address("192.0.2.11")), t0 + 3600s);  // TTL cap
  // TTL 0 is stored but never live.
  EXPECT_FALSE(map_has_live(r->learned_direct, make_address("2001:db8::5"), t0));
}

// The address is direct by its network until the answer is snooped; the learned tunnel entry then
// overrides the network. Without direct networks there is nothing to override, so the same answer
// records nothing.
TEST(DnsSnoop, TunnelOnlyAnswersNeedDirectNetworks) {
  auto msg = DnsMessage("rr1.googlevideo.com").aaaa("2001:db8::7").bytes();
  auto with_nets = rules({}, {"2001:db8::/32"});
  ASSERT_TRUE(is_direct_address(*with_nets, make_address("2001:db8::7"), t0));
  EXPECT_EQ(snoop_dns_answer(*with_nets, msg, t0), 1u);
  EXPECT_FALSE(is_direct_address(*with_nets, make_address("2001:db8::7"), t0));

  auto sites_only = rules({"bank.example"}, {});
  EXPECT_EQ(snoop_dns_answer(*sites_only, msg, t0), 0u);
  EXPECT_EQ(sites_only->learned_tunnel.size(), 0u);

  // A name that is both a direct site and tunnel-only goes to the direct map.
  auto both = rules({"youtube.com"}, {"10.0.0.0/8"});
  EXPECT_EQ(learned_map_for(*both, "www.youtube.com"), &both->learned_direct);
  EXPECT_EQ(learned_map_for(*both, "other.example"), nullptr);
}

// The rules hold both a site and a network, so a zero count comes from the message and not from
// missing rules. In the cut messages the first records are intact, yet they are not kept either:
// an answer is recorded whole or not at all. An A record takes 16 bytes here, so removing 8 ends
// the message in the middle of the third record's TTL.
TEST(DnsSnoop, RejectedAnswersRecordNothing) {
  auto r = rules({"bank.example"}, {"10.0.0.0/8"});
  auto three = DnsMessage("bank.example").a("192.0.2.1").a("192.0.2.2").a("192.0.2.3").bytes();
  struct Case {
    const char* what;
    Bytes message;
  };
  std::vector<Case> cases = {
      {"two questions", DnsMessage("bank.example", 2).a("192.0.2.1").bytes()},
      {"a query, not a response",
       DnsMessage("bank.example").query_bit(false).a("192.0.2.1").bytes()},
      {"third record cut short", Bytes(three.begin(), three.end() - 1)},
      {"third record's fixed part cut short", Bytes(three.begin(), three.end() - 8)},
      {"shorter than a header", Bytes(three.begin(), three.begin() + 11)},
      {"A record with 5 data bytes",
       DnsMessage("bank.example").record(1, 60, {1, 2, 3, 4, 5}).bytes()},
      {"no addresses", DnsMessage("bank.example").cname("x.example").bytes()},
      {"name neither direct nor tunnel-only", DnsMessage("other.example").a("192.0.2.1").bytes()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snoop_dns_answer(*r, c.message, t0), 0u) << c.what;
  }
  EXPECT_EQ(r->learned_direct.size(), 0u);
  EXPECT_EQ(r->learned_tunnel.size(), 0u);
  // The uncut answer is fine.
  EXPECT_EQ(snoop_dns_answer(*r, three, t0), 3u);
}

// The message ends exactly with its last record, so each shorter prefix is incomplete and must be
// refused. In the whole message the CNAME is left out of `records`, which puts the AAAA address at
// index 1.
TEST(DnsSnoop, ParsesEveryPrefixWithoutReadingPastIt) {
  auto msg =
      DnsMessage("bank.example").cname("c.example").a("192.0.2.1").aaaa("2001:db8::1").bytes();
  for (std::size_t n = 0; n < msg.size(); ++n) {
    EXPECT_FALSE(parse_dns_answer(ByteView(msg).first(n))) << n;
  }
  auto whole = parse_dns_answer(msg);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->question, "bank.example");
  ASSERT_EQ(whole->records.size(), 2u);
  EXPECT_EQ(whole->records[1].first, make_address("2001:db8::1"));
}

// The loop's `<=` makes one entry more than the threshold, and all are still live when inserted at
// t0, so none is dropped. At t0 + 1s they have reached their expiry, which already counts as dead,
// and the next answer leaves only its own address.
TEST(DnsSnoop, PrunesDeadEntriesOnlyAboveTheThreshold) {
  auto r = rules({"bank.example"}, {});
  std::vector<std::pair<IpAddress, Instant>> old;
  for (std::uint32_t i = 0; i <= kLearnedPruneThreshold; ++i) {
    old.emplace_back(boost::asio::ip::address_v4(0x0A000000 + i), t0 + 1s);
  }
  r->learned_direct.insert(old, t0, kLearnedPruneThreshold);
  ASSERT_EQ(r->learned_direct.size(), kLearnedPruneThreshold + 1);
  snoop_dns_answer(*r, DnsMessage("bank.example").a("192.0.2.1").bytes(), t0 + 1s);
  EXPECT_EQ(r->learned_direct.size(), 1u);
}

TEST(DnsSnoop, OnlyDnsFlowsWithSomethingToLearnAreSnooped) {
  EXPECT_FALSE(should_snoop(53, *rules({}, {})));
  EXPECT_TRUE(should_snoop(53, *rules({"bank.example"}, {})));
  EXPECT_TRUE(should_snoop(53, *rules({}, {"::/0"})));
  EXPECT_FALSE(should_snoop(5353, *rules({"bank.example"}, {"10.0.0.0/8"})));
}

}  // namespace
}  // namespace zq::core
