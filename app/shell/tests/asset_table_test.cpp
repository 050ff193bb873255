/*
 * Checks the asset table against the front-end's build folder on disk: the same files with the
 * same bytes, and page policies whose script hashes match the scripts. The fixture's tests compare
 * with that folder and are skipped when the table is empty. The last test needs no front-end and
 * runs in either case.
 */
#include "app/shell/asset_table.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/content_policy.hpp"
#include "platform/testing/files.hpp"
#include "proto/encoding.hpp"

namespace zq::app {
namespace {

const std::filesystem::path DIST = std::filesystem::path(ORLUNE_BINARY_DIR) / "ui" / "dist";

using platform::testing::read_file;

class AssetTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (asset_entries().empty()) GTEST_SKIP() << "built without the front-end";
  }
};

TEST_F(AssetTableTest, EveryFileOfTheBuildOutputIsServedByExactKey) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(DIST)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // A file at icons/ic_power.svg under DIST has the key /icons/ic_power.svg.
    const std::string key = "/" + std::filesystem::relative(entry.path(), DIST).generic_string();
    const auto got = asset_get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(as_text(*got), read_file(entry.path())) << key;
  }
  // Each file was found above, so equal counts also rule out an entry that no longer has a file.
  EXPECT_EQ(asset_entries().size(), files);
  // Stored compressed, and smaller for it.
  std::size_t stored = 0, plain = 0;
  for (const auto& e : asset_entries()) {
    stored += e.stored.size();
    plain += e.size;
  }
  // Only the totals are compared; a single small file may grow when compressed.
  EXPECT_LT(stored, plain);

  // Lookup does not normalize: the leading slash, the letter case and the absence of a trailing
  // slash all count, and neither "/" nor a folder leads to a page.
  for (const char* missing :
       {"index.html", "/nope.html", "/", "", "/index.html/", "/INDEX.HTML", "/icons"}) {
    EXPECT_FALSE(asset_get(missing)) << missing;
  }
  EXPECT_TRUE(asset_get("/index.html"));
  EXPECT_TRUE(asset_get("/panel.html"));
}

TEST_F(AssetTableTest, ScriptHashesAreTheScriptFilesSha256InTheirPolicy) {
  std::vector<std::string> expected;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(DIST)) {
    if (entry.path().extension() != ".js") continue;
    const std::string data = read_file(entry.path());
    Bytes digest(32);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    expected.push_back("'sha256-" + proto::base64_encode(digest) + "'");
  }
  // Directory iteration has no fixed order, so the hashes are compared sorted and
  // script_hashes_for_page must return them sorted too.
  std::sort(expected.begin(), expected.end());
  // Without this, two empty lists would pass as equal.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(script_hashes_for_page("/index.html"), expected);
  // Both pages get the hashes of all the scripts, not just of those they load.
  EXPECT_EQ(script_hashes_for_page("/panel.html"), expected);

  const std::string policy = page_content_policy(expected);
  // The prefix stops inside the first hash, since the rest changes with each build of the scripts.
  EXPECT_TRUE(
      policy.starts_with("default-src 'self'; img-src 'self' data:; media-src 'self'; "
                         "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-"))
      << policy;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

TEST(AssetTable, ContentTypesAndBrokenStorage) {
  EXPECT_EQ(asset_content_type("/index.html"), "text/html");
  EXPECT_EQ(asset_content_type("/app.js"), "text/javascript");
  EXPECT_EQ(asset_content_type("/app.css"), "text/css");
  EXPECT_EQ(asset_content_type("/icons/ic_power.svg"), "image/svg+xml");
  EXPECT_EQ(asset_content_type("/fonts/geist_regular.ttf"), "font/ttf");
  // A name without an extension gets the generic binary type.
  EXPECT_EQ(asset_content_type("/licenses/LICENSE"), "application/octet-stream");
  EXPECT_FALSE(brotli_decompress("not brotli at all", 10));
  // A stream that decodes to more or fewer bytes than recorded is refused rather than cut or
  // padded.
  const std::string empty_stream("\x06", 1);  // Brotli for the empty input
  EXPECT_TRUE(brotli_decompress(empty_stream, 0));
  EXPECT_FALSE(brotli_decompress(empty_stream, 1));
}

}  // namespace
}  // namespace zq::app
