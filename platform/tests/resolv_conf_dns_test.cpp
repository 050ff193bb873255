/*
 * Exercises ResolvConfDns on a resolver file in a temporary directory. Setting servers moves the
 * existing content to a saved copy and puts our own file in its place; an empty server list, or
 * restore_leftovers after a killed run, puts the original back and removes the copy. The tests
 * vary what was there before (a file, a link, nothing, a bind mount) and what other programs did
 * meanwhile. State lives on disk, so a fresh object on the same path can finish what an earlier
 * one began.
 */
#include "platform/linux/resolv_conf_dns.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/test_namespace.hpp"
#include "runtime/log.hpp"

namespace zq::platform {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

const std::vector<IpAddress> SERVERS{make_address("1.1.1.1"), make_address("8.8.8.8")};
const std::string ORIGINAL = "nameserver 10.255.255.53\nsearch example.test\n";

// A missing file reads as an empty string, so tests check absence with fs::exists instead.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

struct ResolvConf : ::testing::Test {
  void SetUp() override {
    // Process id and test name together keep parallel runs and the tests of one run out of each
    // other's files.
    dir = fs::temp_directory_path() /
          ("zq-resolv-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    file = dir / "resolv.conf";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, file;
};

TEST_F(ResolvConf, SetWritesTheServersInOrderAndClearPutsTheOriginalBack) {
  write(file, ORIGINAL);
  ResolvConfDns dns(file);
  ASSERT_TRUE(dns.set_servers("Orlune", 7, SERVERS));
  const std::string ours = read(file);
  EXPECT_NE(ours.find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"), std::string::npos);
  EXPECT_EQ(ours.find("10.255.255.53"), std::string::npos);
  // A second set (routes on again) keeps the saved original, not our own file.
  ASSERT_TRUE(dns.set_servers("Orlune", 7, SERVERS));
  EXPECT_EQ(read(dns.saved_path()), ORIGINAL);

  ASSERT_TRUE(dns.set_servers("Orlune", 7, {}));
  EXPECT_EQ(read(file), ORIGINAL);
  EXPECT_FALSE(fs::exists(dns.saved_path()));
  ASSERT_TRUE(dns.set_servers("Orlune", 7, {}));  // clearing twice changes nothing
  EXPECT_EQ(read(file), ORIGINAL);
}

TEST_F(ResolvConf, ASymbolicLinkIsPutBackAsALink) {
  write(dir / "stub.conf", ORIGINAL);
  // The target is relative to the link's own folder. The exact text "stub.conf" has to come back,
  // not a resolved path.
  fs::create_symlink("stub.conf", file);
  ResolvConfDns dns(file);
  ASSERT_TRUE(dns.set_servers("Orlune", 7, SERVERS));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read(dir / "stub.conf"), ORIGINAL);  // the link's target is never written
  ASSERT_TRUE(dns.set_servers("Orlune", 7, {}));
  ASSERT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), "stub.conf");
}

TEST_F(ResolvConf, WithoutAFileClearRemovesOurs) {
  ResolvConfDns dns(file);
  ASSERT_TRUE(dns.set_servers("Orlune", 7, SERVERS));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(dns.set_servers("Orlune", 7, {}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dns.saved_path()));
}

TEST_F(ResolvConf, LeftoversOfAKilledRunAreRestored) {
  write(file, ORIGINAL);
  // The temporary object ends with this statement and no clear is called, so the next one has just
  // the files on disk to go by.
  ASSERT_TRUE(ResolvConfDns(file).set_servers("Orlune", 7, SERVERS));  // the run dies here
  ResolvConfDns next(file);
  next.restore_leftovers();
  EXPECT_EQ(read(file), ORIGINAL);
}

// Another program writes the resolver file while we are connected, or after we were killed: the
// newer file stays as that program left it and the saved copy goes, with a warning. Only our own
// file is ever replaced.
TEST_F(ResolvConf, ANewerFileOfAnotherProgramIsKeptAndTheSavedCopyDropped) {
  // Replaces the whole content, so nothing of our own file is left to recognise.
  const auto rewrite = [](const fs::path& f) { write(f, "nameserver 192.0.2.53\n"); };
  struct Case {
    const char* what;
    bool had_file;
    bool killed;  // the clean-up at the next start instead of the clear
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"untouched", true, false, nullptr},
      {"untouched, killed", true, true, nullptr},
      {"none before, untouched, killed", false, true, nullptr},
      {"rewritten", true, false, rewrite},
      {"rewritten after a kill", true, true, rewrite},
      {"written where there was none", false, false, rewrite},
      {"a line added to ours", true, false,
       [](const fs::path& f) { std::ofstream(f, std::ios::app) << "options edns0\n"; }},
      {"removed", true, false, [](const fs::path& f) { fs::remove(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a case with had_file false would find the previous case's file.
    fs::remove(file);
    if (c.had_file) write(file, ORIGINAL);
    log::Capture capture(log::Level::warn);
    auto dns = std::make_unique<ResolvConfDns>(file);
    ASSERT_TRUE(dns->set_servers("Orlune", 7, SERVERS));
    // Stays empty when no file may remain. That includes "removed": the original existed, but
    // another program deleted the file, so it must not come back.
    std::optional<std::string> expected;
    if (c.change) {
      c.change(file);
      // Read after the change: for "a line added to ours" the expected text is our servers plus
      // the options line.
      if (fs::exists(file)) expected = read(file);
    } else if (c.had_file) {
      expected = ORIGINAL;
    }
    if (c.killed) {
      // A new object plays the next start; the old one is destroyed without having cleared
      // anything.
      dns = std::make_unique<ResolvConfDns>(file);
      dns->restore_leftovers();
    } else {
      ASSERT_TRUE(dns->set_servers("Orlune", 7, {}));
    }
    if (expected) {
      EXPECT_EQ(read(file), *expected);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(dns->saved_path()));
    const auto events = capture.events();
    // One warning if the file was changed, none otherwise. Asserted, because events[0] is read
    // next.
    ASSERT_EQ(events.size(), c.change ? 1u : 0u);
    if (c.change) {
      EXPECT_EQ(events[0].message, "dns: " + file.string() +
                                       " was changed by another program: kept, saved copy dropped");
    }
  }
}

// The counterpart of setting twice: there the current file is ours and the saved copy stays, here
// it is not ours and must replace the older copy, or clearing would bring back outdated servers.
TEST_F(ResolvConf, AStaleSavedCopyGivesWayToTheFileItWouldHide) {
  const std::string NEWER = "nameserver 192.0.2.53\n";
  write(file, NEWER);
  ResolvConfDns dns(file);
  write(dns.saved_path(), ORIGINAL);  // left by a run whose clean-up never came
  ASSERT_TRUE(dns.set_servers("Orlune", 7, SERVERS));
  EXPECT_EQ(read(dns.saved_path()), NEWER);
  ASSERT_TRUE(dns.set_servers("Orlune", 7, {}));
  EXPECT_EQ(read(file), NEWER);
}

TEST_F(ResolvConf, FailuresAreReportedWithThePath) {
  ResolvConfDns dns(dir / "missing-folder" / "resolv.conf");
  auto status = dns.set_servers("Orlune", 7, SERVERS);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("missing-folder"), std::string::npos);
}

// What "ip netns exec" does: the namespace's own file bind-mounted over the usual one. The check
// runs in a child process with a mount namespace of its own; needs root.
TEST_F(ResolvConf, ABindMountedFileIsRewrittenInPlaceAndPutBack) {
  // Creating a mount namespace takes privileges an ordinary user lacks.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const fs::path own = dir / "netns-resolv.conf";
  write(own, ORIGINAL);
  write(file, "the machine's file\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it never runs the fixture's TearDown, which
  // would delete the directory under the parent. Codes 1 to 5 name the failed step and 77 asks for
  // a skip.
  if (child == 0) {
    // Where mounts are shared, a new mount spreads to the parent namespace as well; marking the
    // whole tree private keeps the bind mount below inside the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    // From here both paths lead to the same file. A mount point cannot be renamed over or
    // unlinked, so the content has to be rewritten in place.
    if (::mount(own.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    ResolvConfDns dns(file);
    if (!dns.set_servers("Orlune", 7, SERVERS)) ::_exit(1);
    // Read through the other path, which proves the write reached the mounted file.
    if (read(own).find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n") == std::string::npos) ::_exit(2);
    if (read(dns.saved_path()) != ORIGINAL) ::_exit(3);
    if (!dns.set_servers("Orlune", 7, {})) ::_exit(4);
    if (read(own) != ORIGINAL || fs::exists(dns.saved_path())) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
  EXPECT_EQ(read(file), "the machine's file\n");  // outside the child's mount namespace
}

TEST(ResolvConfGuard, TheMachinesResolverFileIsRefusedInTests) {
  ResolvConfDns dns("/etc/resolv.conf");
  auto status = dns.set_servers("Orlune", 7, SERVERS);
  ASSERT_FALSE(status);
  // The wording matters: without root the write would fail anyway, and failure alone would not
  // show that the guard stepped in.
  EXPECT_NE(status.error().text().find("refusing"), std::string::npos);
}

}  // namespace
}  // namespace zq::platform
