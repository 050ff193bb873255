/*
 * Runs the update path end to end. A loopback server publishes a release document and a signed
 * package, UpdateService checks and installs it, and a hook takes the place of the installer
 * process. The fixture records the log lines, the arguments of each installer run and the package
 * file as it was at that moment, so a test can show what happened and also what did not. Later
 * tests connect the hook to run_privileged_install, try a placeholder key, and check which
 * addresses may be used.
 */
#include "app/update/updater.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "app/update/installer.hpp"
#include "app/update/minisign.hpp"
#include "app/update/privileged_install.hpp"
#include "app/update/tests/fixtures.hpp"
#include "tools/fake_account/test_pki.hpp"

namespace zq::app {
namespace {

using testing::base64;
using testing::run_async;
using Answer = testing::LoopbackServer::Answer;

// The updater against a plain HTTP server on loopback, with packages signed by `minisign`.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
    key_ = testing::make_minisign_key(dir_, "maker");
    // Its signatures are valid, but service() is configured with the other key, which the
    // wrong-key case needs.
    other_ = testing::make_minisign_key(dir_, "stranger");
    ASSERT_TRUE(key_ && other_);
    deb_ = testing::make_deb(dir_);
    if (deb_.empty()) GTEST_SKIP() << "dpkg-deb is not available";
    // The folder must exist before a test looks into it, because the form of is_empty used in
    // temp_root_empty throws on a missing path.
    std::filesystem::create_directories(temp_root());
  }

  std::filesystem::path temp_root() const { return dir_ / "tmp"; }

  // Builds a fresh service on each call. The hooks capture the fixture, so a service must not
  // outlive the test. The two words of install_command come first in the installer's arguments,
  // which puts the package path at index 2 and its digest at index 3.
  UpdateService service() {
    UpdaterConfig config;
    config.endpoints = {server_.url("/linux/latest.json")};
    config.pubkey = key_->pubkey_base64();
    config.current_version = "0.1.7";
    config.platform_keys = platform_keys("linux", "x86_64", std::string_view("deb"));
    config.install_command = {"installer", "--passive"};
    config.temp_root = temp_root();
    UpdaterHooks hooks;
    hooks.log = [this](std::string_view line) { log_.emplace_back(line); };
    hooks.run_installer =
        [this](std::vector<std::string> argv) -> boost::asio::awaitable<Result<int>> {
      // Recorded before the simulated failure, so a start that fails still counts as an attempt.
      started_.push_back(argv);
      // The file has to be read now, since install_update deletes its folder as soon as this hook
      // has ended.
      if (argv.size() > 2) packages_.push_back(testing::read_file(argv[2]));
      if (installer_fails_) co_return other_error("No such file or directory (os error 2)");
      co_return installer_ ? installer_(argv) : 0;
    };
    return UpdateService(std::move(config), std::move(hooks));
  }

  // Publishes `version` with a package at /pkg signed by `signer`.
  void publish(const std::string& version, const std::string& package,
               const testing::MinisignKey& signer, bool legacy = false) {
    const std::string sig = base64(signer.sign(dir_, package, legacy));
    // The JSON is joined from plain strings without escaping, which works because base64 text and
    // these URLs contain neither quotes nor backslashes.
    server_.set("/linux/latest.json",
                {200, R"({"version":")" + version +
                          R"(","notes":"Faster.","platforms":{"linux-x86_64-deb":{"url":")" +
                          server_.url("/pkg") + R"(","signature":")" + sig + R"("}}})"});
    server_.set("/pkg", {200, package});
  }

  bool temp_root_empty() const { return std::filesystem::is_empty(temp_root()); }

  testing::ScratchDir dir_;
  testing::LoopbackServer server_;
  std::optional<testing::MinisignKey> key_, other_;
  std::string deb_;
  std::vector<std::string> log_;
  std::vector<std::vector<std::string>> started_;
  std::vector<std::string> packages_;  // the package file as each installer run found it
  bool installer_fails_ = false;
  std::function<int(const std::vector<std::string>&)> installer_;  // the exit status; 0 if none
};

TEST_F(UpdaterTest, NoNewerVersionAnswersNullAndTouchesNothing) {
  // Three ways to have nothing new: status 204, the same version, and 0.1.7-rc.1, which ranks
  // below 0.1.7. The last has no platforms at all and is still no error, because versions are
  // compared before a package is selected.
  const struct {
    Answer answer;
  } cases[] = {
      {{204, ""}},
      {{200, R"({"version":"0.1.7","url":"http://127.0.0.1:9/p","signature":"S"})"}},
      {{200, R"({"version":"0.1.7-rc.1","platforms":{}})"}},
  };
  for (const auto& c : cases) {
    server_.set("/linux/latest.json", c.answer);
    // The temporary service lives until the end of the full expression, and so for as long as the
    // coroutine that refers to it runs.
    auto checked = run_async(service().check_update());
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_TRUE(checked->is_null());
    auto installed = run_async(service().install_update());
    ASSERT_TRUE(installed);
    // The call succeeded and the optional inside is empty: there was nothing to install. A
    // finished installation would hold true.
    EXPECT_FALSE(*installed);
  }
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(started_.empty());
  const auto seen = server_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().accept, "application/json");
  // The package address was never requested, neither by the check nor by the install.
  for (const auto& s : seen) EXPECT_EQ(s.target, "/linux/latest.json");
}

TEST_F(UpdaterTest, CheckAnswersTheNewVersionWithItsNotes) {
  // A check does not download, so neither the package address nor the signature has to be real.
  server_.set("/linux/latest.json",
              {200, R"({"version":"0.2.0","url":"http://127.0.0.1:9/p","signature":"S"})"});
  auto checked = run_async(service().check_update());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->dump(), R"({"notes":null,"version":"0.2.0"})");

  publish("0.1.8", deb_, *key_);
  EXPECT_EQ(run_async(service().check_update())->dump(),
            R"({"notes":"Faster.","version":"0.1.8"})");
}

TEST_F(UpdaterTest, SignedPackagesAreWrittenAndHandedToTheInstaller) {
  const std::string zip =
      testing::make_zip(dir_, {{"notes.txt", "hi"}, {"orlune_0.2.0_amd64.deb", deb_}});
  // The package signed in one form, the same package signed in the legacy form, and a zip archive
  // that is signed as a whole and opened after that.
  const struct {
    std::string package;
    bool legacy;
  } cases[] = {{deb_, false}, {deb_, true}, {zip, false}};
  for (const auto& c : cases) {
    started_.clear();
    packages_.clear();
    publish("0.2.0", c.package, *key_, c.legacy);
    auto installed = run_async(service().install_update());
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(*installed);
    ASSERT_EQ(started_.size(), 1u);
    const auto& argv = started_[0];
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[0], "installer");
    EXPECT_EQ(argv[1], "--passive");
    const std::filesystem::path written = argv[2];
    // The file lies in a folder of its own below temp_root, which lets the cleanup remove the
    // whole folder.
    EXPECT_EQ(written.parent_path().parent_path(), temp_root());
    EXPECT_EQ(written.extension(), ".deb");
    EXPECT_EQ(packages_, std::vector<std::string>{deb_});
    // The digest is that of the extracted package, not of the download. In the zip case the two
    // differ, and the privileged side only ever sees the extracted file.
    EXPECT_EQ(argv[3], sha256_hex(as_bytes(deb_)));
    // Once the installer has ended, the user's copy is gone.
    EXPECT_TRUE(temp_root_empty());
  }
  // The log is not cleared between rounds, so three rounds leave three lines.
  EXPECT_EQ(log_, std::vector<std::string>(3, "update to 0.2.0"));
  const auto seen = server_.seen();
  EXPECT_EQ(seen.back().target, "/pkg");
  EXPECT_EQ(seen.back().accept, "application/octet-stream");
}

TEST_F(UpdaterTest, BadPackagesAreNeitherWrittenNorStarted) {
  std::string tampered = deb_;
  // Flips one bit in the middle and keeps the size, so nothing but the signature can tell the two
  // files apart.
  tampered[tampered.size() / 2] ^= 0x01;
  // The cases stop at different stages: the signature, the key it was made with, the package
  // format, and the HTTP status. "not a package" is signed with the right key, so it passes
  // verification and is refused by extract_installer.
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
  } cases[] = {
      {"tampered",
       [&] {
         publish("0.2.0", deb_, *key_);
         // Must follow publish, which sets /pkg itself and would overwrite this answer.
         server_.set("/pkg", {200, tampered});
       },
       std::string(MINISIGN_VERIFICATION_FAILED)},
      {"wrong key", [&] { publish("0.2.0", deb_, *other_); }, std::string(MINISIGN_OTHER_KEY)},
      {"not a package", [&] { publish("0.2.0", "MZ a Windows program", *key_); },
       "invalid updater binary format"},
      {"404",
       [&] {
         publish("0.2.0", deb_, *key_);
         server_.set("/pkg", {404, "gone"});
       },
       "Download request failed with status: 404 Not Found"},
      {"odd status",
       [&] {
         publish("0.2.0", deb_, *key_);
         // 599 has no standard reason phrase, so the message carries a substitute for it.
         server_.set("/pkg", {599, ""});
       },
       "Download request failed with status: 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    log_.clear();
    c.arrange();
    auto installed = run_async(service().install_update());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().text(), c.expected) << c.name;
    // The "update to" line is written before the download, as the check found a newer version.
    EXPECT_EQ(log_, std::vector<std::string>{"update to 0.2.0"}) << c.name;
  }
  // started_ is not cleared in the loop, so this covers all the cases at once.
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(temp_root_empty());
}

// The file the application verified lies in the user's folder until root's side reads it. A
// package swapped in after the check never reaches the installer; the verified one does.
TEST_F(UpdaterTest, APackageSwappedAfterVerificationIsNotInstalled) {
  // A well-formed Debian package, so the format check cannot be what stops it; the digest has to.
  const std::string forged = testing::make_deb(dir_, "6.6.6");
  PrivilegedInstall how;
  how.staging_root = dir_ / "root-side";
  std::filesystem::create_directories(how.staging_root);
  how.install_command = {"apt-get", "install"};
  // The second round leaves the file alone and shows that the same arrangement does install, so
  // the refusal in the first round comes from the swap.
  for (const bool swapped : {true, false}) {
    std::vector<std::string> installer_saw;
    // Set anew in each round because it captures that round's installer_saw by reference. It adds
    // the contents of the staged file behind the arguments, as the copy is gone once
    // run_privileged_install returns.
    how.run = [&](const std::vector<std::string>& install) {
      installer_saw = install;
      installer_saw.push_back(testing::read_file(install.back()));
      return 0;
    };
    std::string error;
    // The privileged side runs while the application waits, as under pkexec.
    installer_ = [&](const std::vector<std::string>& argv) {
      if (swapped) testing::write_file(argv[2], forged);
      // The returned status stands for that of the installer process. After a swap it is 1, which
      // the application reports in its own words, while the precise reason reaches only the report
      // callback.
      return run_privileged_install({argv[2], argv[3]}, how,
                                    [&](std::string_view text) { error = text; });
    };
    publish("0.2.0", deb_, *key_);
    auto installed = run_async(service().install_update());
    if (swapped) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().text(),
                "the update was not installed: the installer ended with status 1");
      EXPECT_EQ(error, PACKAGE_CHANGED);
      EXPECT_TRUE(installer_saw.empty());
    } else {
      ASSERT_TRUE(installed) << installed.error().text();
      EXPECT_EQ(error, "");
      // Two words of install_command, the staged path, and the file contents added by the hook.
      ASSERT_EQ(installer_saw.size(), 4u);
      EXPECT_EQ(std::filesystem::path(installer_saw[2]).parent_path().parent_path(),
                how.staging_root);
      EXPECT_EQ(installer_saw[3], deb_);
    }
    EXPECT_TRUE(std::filesystem::is_empty(how.staging_root));
    EXPECT_TRUE(temp_root_empty());
  }
}

// An installer that ends without installing (the prompt dismissed or refused, apt failing) is the
// command's error: the application keeps running, and the user's copy of the package is gone.
TEST_F(UpdaterTest, AnInstallThatDidNotHappenIsAnError) {
  // 126 and 127 are what pkexec returns when the prompt is dismissed or authorization fails, so
  // they share one text. Other statuses are quoted as numbers; 137 is 128 + 9, the usual form for
  // a process ended by signal 9.
  const struct {
    int status;
    std::string expected;
  } cases[] = {
      {126, std::string(INSTALL_NOT_PERMITTED)},
      {127, std::string(INSTALL_NOT_PERMITTED)},
      {100, "the update was not installed: the installer ended with status 100"},
      {128 + 9, "the update was not installed: the installer ended with status 137"},
  };
  for (const auto& c : cases) {
    log_.clear();
    installer_ = [&](const std::vector<std::string>&) { return c.status; };
    publish("0.2.0", deb_, *key_);
    auto installed = run_async(service().install_update());
    ASSERT_FALSE(installed) << c.status;
    EXPECT_EQ(installed.error().text(), c.expected);
    // The second line is written after the installer has ended and gives the raw status, which the
    // permission text leaves out.
    EXPECT_EQ(log_, (std::vector<std::string>{"update to 0.2.0", "update: installer ended with " +
                                                                     std::to_string(c.status)}));
    EXPECT_TRUE(temp_root_empty());
  }
}

// The zero-byte placeholder key, or none at all: updates are off before anything is asked, and a
// release forged without any secret key would not verify anyway.
TEST_F(UpdaterTest, ABuildWithoutARealKeyHasNoUpdates) {
  Bytes zero_key(2 + 8 + 32, 0);  // "Ed", a key id and the key, all zero
  zero_key[0] = 'E';
  zero_key[1] = 'd';
  const std::string zero_key_file = "untrusted comment: minisign public key 0000000000000000\n" +
                                    proto::base64_encode(zero_key) + "\n";
  // The key decodes without error, so it takes the separate placeholder check to turn updates off.
  ASSERT_TRUE(decode_minisign_public_key(base64(zero_key_file)));
  for (const std::string& pubkey : {std::string(), base64(zero_key_file)}) {
    // Platform keys, temporary folder and install command stay unset, since the configuration
    // check returns before they are used.
    UpdaterConfig config;
    config.endpoints = {server_.url("/linux/latest.json")};
    config.pubkey = pubkey;
    config.current_version = "0.1.7";
    UpdateService updates(config, {});
    // Both calls go through find_update and so meet the same check.
    for (bool install : {false, true}) {
      auto result = install ? run_async(updates.install_update()).error().text()
                            : run_async(updates.check_update()).error().text();
      EXPECT_EQ(result, NO_UPDATE_KEY);
    }
  }
  EXPECT_TRUE(server_.seen().empty());

  // A release forged for that key: a package and a trusted comment chosen until s = 0 and a small
  // R satisfy the bare equation, for the package's hash and for the global signature alike.
  const auto key = *decode_minisign_public_key(base64(zero_key_file));
  const std::string raw_key(key.key.begin(), key.key.end());
  const auto package = [](int i) { return "forged package " + std::to_string(i); };
  // A prehashed minisign signature covers the BLAKE2b-512 hash of the file, 64 bytes, so the
  // callback returns the hash of each candidate package and not its text.
  const auto data = fake::forge_ed25519(raw_key, [&](int i) {
    const std::string bytes = package(i);
    unsigned char digest[64];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  });
  ASSERT_TRUE(data);
  // The global signature covers the first signature followed by the trusted comment, so it can
  // only be made once the first one is known.
  const auto global = fake::forge_ed25519(
      raw_key, [&](int i) { return data->signature + "timestamp:" + std::to_string(i); });
  ASSERT_TRUE(global);
  MinisignSignature signature;
  signature.prehashed = true;
  std::copy(data->signature.begin(), data->signature.end(), signature.signature.begin());
  // Cutting off the signature in front leaves just the trusted comment, such as "timestamp:" and
  // the number of the attempt that worked.
  signature.trusted_comment = global->message.substr(data->signature.size());
  std::copy(global->signature.begin(), global->signature.end(), signature.global_signature.begin());
  // The attempt number rebuilds the very package whose hash was signed.
  auto verified = verify_minisign(key, signature, as_bytes(package(data->attempt)));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), MINISIGN_VERIFICATION_FAILED);
}

TEST_F(UpdaterTest, AFailedInstallerStartLeavesNoFolderBehind) {
  publish("0.2.0", deb_, *key_);
  installer_fails_ = true;
  auto installed = run_async(service().install_update());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "No such file or directory (os error 2)");
  // The installer was tried once, so the package had already been written and the empty folder
  // below is the result of the cleanup.
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_TRUE(temp_root_empty());
}

TEST_F(UpdaterTest, EndpointFaults) {
  // A server error and a body that is no JSON give the same text. The third message prints the
  // platforms object with its keys sorted, so signature comes before url although the document has
  // them the other way round.
  const struct {
    Answer answer;
    std::string expected;
  } cases[] = {
      {{500, "oops"}, "Could not fetch a valid release JSON from the remote"},
      {{200, "<html>"}, "Could not fetch a valid release JSON from the remote"},
      {{200, R"({"version":"0.2.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})"},
       R"(None of the fallback platforms `["linux-x86_64-deb","linux-x86_64"]` were found in the response `platforms` object: {"linux-aarch64":{"signature":"s","url":"u"}})"},
      {{200, R"({"version":"0.2.0","signature":"s"})"},
       "the `url` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    server_.set("/linux/latest.json", c.answer);
    auto checked = run_async(service().check_update());
    ASSERT_FALSE(checked) << c.expected;
    EXPECT_EQ(checked.error().text(), c.expected);
  }
  // The log line follows a successful search, and none of these searches succeeds.
  EXPECT_TRUE(log_.empty());
}

TEST_F(UpdaterTest, RedirectsAreFollowedToThePackage) {
  publish("0.2.0", deb_, *key_);
  const std::string sig = base64(key_->sign(dir_, deb_));
  // Replaces the document from publish but keeps its /pkg answer, which the redirect leads to.
  server_.set("/linux/latest.json", {200, R"({"version":"0.2.0","url":")" + server_.url("/moved") +
                                              R"(","signature":")" + sig + R"("})"});
  // The Location has no host, so it must be resolved against the address that was asked.
  server_.set("/moved", {302, "", {{"Location", "/pkg"}}});
  auto installed = run_async(service().install_update());
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(*installed);
}

TEST(UpdaterConfig, PlainHttpOnlyToThisMachine) {
  for (const char* ok : {"https://updates.example/linux/latest.json", "http://127.0.0.1:8080/x",
                         "http://[::1]/x", "http://localhost:1/x"}) {
    EXPECT_TRUE(check_update_url(ok)) << ok;
  }
  for (const char* bad :
       {"http://updates.example/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "latest.json"}) {
    EXPECT_FALSE(check_update_url(bad)) << bad;
  }
  // check_config looks at the addresses before the version and the key, so the address error is
  // the one reported whatever the key is.
  UpdateService service({{"http://updates.example/latest.json"}, "", "0.1.7", {}, {}, {}, {}}, {});
  auto checked = run_async(service.check_update());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(),
            "update address must use https: http://updates.example/latest.json");
}

}  // namespace
}  // namespace zq::app
