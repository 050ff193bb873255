/*
 * Feeds in-memory files to extract_installer and checks which ones yield an installer. A Debian
 * package comes back unchanged under a fixed file name, a zip archive yields the Debian package
 * inside it, and other input ends in one and the same error. The fixtures build real packages and
 * archives in a scratch folder, so the first test is skipped where make_deb returns nothing.
 */
#include "app/update/package.hpp"

#include <gtest/gtest.h>

#include "app/update/tests/fixtures.hpp"

namespace zq::app {
namespace {

TEST(Package, DebianPackagesAndZipArchivesHoldingOneAreInstallers) {
  testing::ScratchDir dir;
  const std::string deb = testing::make_deb(dir);
  if (deb.empty()) GTEST_SKIP() << "dpkg-deb is not available";
  ASSERT_TRUE(is_debian_package(as_bytes(deb)));

  auto direct = extract_installer(as_bytes(deb));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->file_name, "orlune-update.deb");
  EXPECT_EQ(as_text(direct->bytes), deb);

  // The first entry with the extension "deb" counts, whatever comes before it, stored or deflated.
  for (bool deflate : {true, false}) {
    // The upper-case extension has to match as well. The one-byte second.deb would not compare
    // equal to deb, so taking the wrong entry shows up.
    const std::string zip = testing::make_zip(dir,
                                              {{"README.txt", "read me"},
                                               {"dist/", ""},
                                               {"dist/Orlune_0.2.0_amd64.DEB", deb},
                                               {"second.deb", "x"}},
                                              deflate);
    ASSERT_FALSE(zip.empty());
    auto inner = extract_installer(as_bytes(zip));
    ASSERT_TRUE(inner) << inner.error().text();
    EXPECT_EQ(as_text(inner->bytes), deb);
  }
}

TEST(Package, AnythingElseIsRefused) {
  testing::ScratchDir dir;
  const std::string zip_without_deb = testing::make_zip(dir, {{"setup.exe", "MZ......"}});
  const std::string zip_with_fake_deb =
      testing::make_zip(dir, {{"orlune.deb", "not an ar archive"}});
  // Stored instead of deflated, so the run of 'a' stands literally in the archive and can be found
  // and altered.
  std::string damaged =
      testing::make_zip(dir, {{"orlune.deb", std::string(200, 'a')}}, /*deflate=*/false);
  ASSERT_FALSE(damaged.empty());
  damaged[damaged.find("aaaa")] = 'b';  // the CRC no longer matches

  // The explicit length 22 keeps the text behind the NUL byte, where a plain literal would end.
  const std::string inputs[] = {
      "",
      std::string("MZ\x90\x00 a Windows program", 22),
      "!<arch>\nnot-debian-binary    ",
      "PK\x03\x04 truncated",
      zip_without_deb,
      zip_with_fake_deb,
      damaged,
      std::string("!<arch>\n") + "debian-binaryX  " + std::string(60, ' '),
  };
  for (const auto& input : inputs) {
    auto result = extract_installer(as_bytes(input));
    ASSERT_FALSE(result) << input.substr(0, 20);
    EXPECT_EQ(result.error().text(), INVALID_BINARY_FORMAT);
  }
}

}  // namespace
}  // namespace zq::app
