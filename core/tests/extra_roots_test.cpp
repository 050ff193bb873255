// The service's extra trust anchors: which files are read, and what reaches the carriers.
#include "core/extra_roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/files.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::core {
namespace {

namespace fs = std::filesystem;

// One certificate in PEM form: the first of the built-in roots.
std::string one_certificate() {
  const std::string_view all = tunnel::built_in_roots_pem();
  const std::string_view end_marker = "-----END CERTIFICATE-----\n";
  const auto begin = all.find("-----BEGIN CERTIFICATE-----");
  return std::string(all.substr(begin, all.find(end_marker, begin) + end_marker.size() - begin));
}

struct ExtraRoots : ::testing::Test {
  fs::path write(const std::string& name, const std::string& text,
                 fs::perms mode = fs::perms(0644)) {
    fs::path path = dir / name;
    platform::testing::write_file(path, text);
    fs::permissions(path, mode);
    return path;
  }

  platform::testing::TempDir temp;
  const fs::path dir = temp.path();
};

TEST_F(ExtraRoots, OnlyAFileThatNobodyElseCanHaveWrittenIsRead) {
  const std::string pem = one_certificate();
  const uid_t me = ::geteuid();
  const fs::path good = write("good.pem", pem);
  fs::create_symlink(good, dir / "link.pem");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // Owned by somebody else: as root the file is given away; otherwise the service is "someone
  // else".
  const fs::path foreign = write("foreign.pem", pem);
  uid_t service_for_foreign = me + 1;
  if (me == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    service_for_foreign = 0;
  }

  struct Case {
    fs::path path;
    uid_t service;
    const char* refusal;  // null: read
  };
  const Case cases[] = {
      {good, me, nullptr},
      {dir / "link.pem", me, nullptr},  // the checks look at the file a link leads to
      {write("group.pem", pem, fs::perms(0664)), me, "writable by group or others"},
      {write("others.pem", pem, fs::perms(0646)), me, "writable by group or others"},
      {write("private.pem", pem, fs::perms(0600)), me, nullptr},
      {foreign, service_for_foreign, "not by root or the service"},
      {dir / "fifo", me, "not a regular file"},
      {dir / "folder", me, "not a regular file"},
      {dir / "missing.pem", me, "No such file or directory"},
      {write("huge.pem", std::string(kExtraRootsMaxBytes + 1, 'x')), me, "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    auto text = read_extra_roots(c.path, c.service);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(text) << c.path << ": " << text.error().text();
      EXPECT_EQ(*text, pem);
    } else {
      ASSERT_FALSE(text) << c.path;
      EXPECT_EQ(text.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(text.error().text().rfind("extra roots: " + c.path.string() + ": ", 0), 0u)
          << text.error().text();
      EXPECT_NE(text.error().text().find(c.refusal), std::string::npos) << text.error().text();
    }
  }
}

TEST_F(ExtraRoots, TheEnvironmentAddsTheFilesAnchorsToTheBuiltInOnes) {
  const std::string pem = one_certificate();
  auto environment =
      engine_environment_with_extra_roots(write("two.pem", "# ours\n" + pem + pem), ::geteuid());
  ASSERT_TRUE(environment) << environment.error().text();
  // Each carrier builds its own configuration from it.
  auto tls = environment->build_tls();
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_EQ(tls->anchor_count(), tunnel::build_tls_config()->anchor_count() + 2);
  EXPECT_NE(&tls->sessions(), &environment->build_tls()->sessions());

  // A bundle without a certificate, or with one that does not read, fails the start.
  std::string broken = pem;
  broken.replace(broken.find('\n') + 5, 8, "!!!!!!!!");
  for (const std::string& text : {std::string("no certificates here\n"), std::string(), broken}) {
    auto refused = engine_environment_with_extra_roots(write("bad.pem", text), ::geteuid());
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text().rfind("extra roots: " + (dir / "bad.pem").string() + ": ", 0),
              0u)
        << refused.error().text();
  }
}

}  // namespace
}  // namespace zq::core
