#include "platform/linux/resolved_dns.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/files.hpp"
#include "platform/testing/test_namespace.hpp"

namespace zq::platform {
namespace {

using boost::asio::ip::make_address;
using testing::read_file;
using testing::write_file;

const std::vector<IpAddress> SERVERS{make_address("1.1.1.1"), make_address("8.8.8.8")};

// A resolvectl that writes each call's arguments as a line to "calls" beside it and ends with
// the status found in "exit" (0 when there is none).
struct RecordingResolvectl {
  RecordingResolvectl() {
    write_file(tool(),
               "#!/bin/sh\n"
               "here=$(dirname \"$0\")\n"
               "echo \"$*\" >> \"$here/calls\"\n"
               "exit $(cat \"$here/exit\" 2>/dev/null || echo 0)\n");
    ::chmod(tool().c_str(), 0755);
  }
  std::filesystem::path tool() const { return dir / "resolvectl"; }
  std::vector<std::string> take_calls() {
    std::vector<std::string> lines;
    std::string text = read_file(dir / "calls");
    std::filesystem::remove(dir / "calls");
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  void fail_with(int status) { write_file(dir / "exit", std::to_string(status)); }

  testing::TempDir dir;
};

using Calls = std::vector<std::string>;

TEST(ResolvedDns, CommandsForStartRoutesOffAndOnAndStop) {
  RecordingResolvectl resolvectl;
  ResolvedDns dns("Orlune", resolvectl.tool());

  ASSERT_TRUE(dns.set_servers("Orlune", 7, SERVERS));  // engine start
  EXPECT_EQ(resolvectl.take_calls(), (Calls{"dns Orlune 1.1.1.1 8.8.8.8", "domain Orlune ~."}));
  ASSERT_TRUE(dns.set_servers("Orlune", 7, {}));  // routes off
  EXPECT_EQ(resolvectl.take_calls(), (Calls{"revert Orlune"}));
  ASSERT_TRUE(dns.set_servers("Orlune", 7, SERVERS));  // routes on again
  EXPECT_EQ(resolvectl.take_calls(), (Calls{"dns Orlune 1.1.1.1 8.8.8.8", "domain Orlune ~."}));
  ASSERT_TRUE(dns.set_servers("Orlune", 7, {}));  // engine stop
  EXPECT_EQ(resolvectl.take_calls(), (Calls{"revert Orlune"}));
}

// After a kill the adapter normally went with the process, and resolved forgot its settings:
// nothing to do. An adapter that outlived the run gets its settings reverted.
TEST(ResolvedDns, TheCleanUpAfterAKillRevertsOnlyAnAdapterThatOutlivedTheRun) {
  RecordingResolvectl resolvectl;
  ResolvedDns gone("orlune-gone", resolvectl.tool());
  gone.restore_leftovers();
  EXPECT_EQ(resolvectl.take_calls(), Calls{});

  ResolvedDns outlived("lo", resolvectl.tool());  // a link that exists everywhere
  outlived.restore_leftovers();
  EXPECT_EQ(resolvectl.take_calls(), (Calls{"revert lo"}));
}

TEST(ResolvedDns, AFailingCommandEndsTheChangeWithItsReason) {
  RecordingResolvectl resolvectl;
  resolvectl.fail_with(1);
  ResolvedDns dns("Orlune", resolvectl.tool());
  auto set = dns.set_servers("Orlune", 7, SERVERS);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "dns: resolvectl dns failed (exit status 1)");
  EXPECT_EQ(resolvectl.take_calls(), (Calls{"dns Orlune 1.1.1.1 8.8.8.8"}));

  ResolvedDns missing("Orlune", resolvectl.dir / "no-such-tool");
  auto clear = missing.set_servers("Orlune", 7, {});
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().text().rfind("dns: resolvectl: ", 0), 0u) << clear.error().text();
}

TEST(ResolvedDns, TheMachinesOwnToolIsRefusedInTests) {
  ResolvedDns dns("Orlune");
  auto set = dns.set_servers("Orlune", 7, SERVERS);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "dns: refusing to change the machine's resolver in a test");
}

}  // namespace
}  // namespace zq::platform
