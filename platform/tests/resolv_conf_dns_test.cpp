#include "platform/linux/resolv_conf_dns.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/test_namespace.hpp"

namespace zq::platform {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

const std::vector<IpAddress> SERVERS{make_address("1.1.1.1"), make_address("8.8.8.8")};
const std::string ORIGINAL = "nameserver 10.255.255.53\nsearch example.test\n";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

struct ResolvConf : ::testing::Test {
  void SetUp() override {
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
  ASSERT_TRUE(ResolvConfDns(file).set_servers("Orlune", 7, SERVERS));  // the run dies here
  ResolvConfDns next(file);
  next.restore_leftovers();
  EXPECT_EQ(read(file), ORIGINAL);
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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const fs::path own = dir / "netns-resolv.conf";
  write(own, ORIGINAL);
  write(file, "the machine's file\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    if (::mount(own.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    ResolvConfDns dns(file);
    if (!dns.set_servers("Orlune", 7, SERVERS)) ::_exit(1);
    if (read(own).find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n") == std::string::npos) ::_exit(2);
    if (read(dns.saved_path()) != ORIGINAL) ::_exit(3);
    if (!dns.set_servers("Orlune", 7, {})) ::_exit(4);
    if (read(own) != ORIGINAL || fs::exists(dns.saved_path())) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
  EXPECT_EQ(read(file), "the machine's file\n");  // outside the child's mount namespace
}

TEST(ResolvConfGuard, TheMachinesResolverFileIsRefusedInTests) {
  ResolvConfDns dns("/etc/resolv.conf");
  auto status = dns.set_servers("Orlune", 7, SERVERS);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("refusing"), std::string::npos);
}

}  // namespace
}  // namespace zq::platform
