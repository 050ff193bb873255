/*
 * Checks how a device identity travels between memory and disk: line-based text is parsed, sealed
 * by a protector, written under tight modes and read back. A reversible fake protector stands
 * behind the file tests, so they can tell sealed bytes from plain ones by looking at the raw file.
 * Reading may also write, because a readable but plain or loosely permitted file gets replaced,
 * whereas a damaged one must remain untouched.
 */
#include "account/device_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "account/tests/test_host.hpp"

namespace zq::win {
namespace {

using testing::TempDir;

// Protected bytes carry a marker and are reversed, so that a plain file does not unprotect.
class MarkingProtector final : public platform::DataProtector {
 public:
  // For example, "abc" becomes "PROTcba".
  Result<Bytes> protect(ByteView plain) const override {
    Bytes out = {'P', 'R', 'O', 'T'};
    out.insert(out.end(), plain.rbegin(), plain.rend());
    return out;
  }
  Result<Bytes> unprotect(ByteView stored) const override {
    // The size test must come first, because first(4) requires at least four bytes.
    if (stored.size() < 4 || as_text(stored.first(4)) != "PROT")
      return invalid_data("not protected");
    // Walking backwards and stopping four short of rend() drops the marker, so "PROTcba" gives
    // "abc" and a bare "PROT" gives empty bytes.
    return Bytes(stored.rbegin(), stored.rend() - 4);
  }
};

std::string read_raw(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_raw(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(ParseDeviceText, FollowsTheLineRules) {
  const DeviceIdentity abc{"abc", "t", "k"};
  // The later of two id lines wins, and junk or unknown lines are skipped. Splitting stops at the
  // first '=', so "token=a=b=" keeps "a=b=". An empty value counts as present, but a missing key
  // gives no identity. The em space literal is split before "abc" because a hex escape would
  // swallow those letters as digits.
  struct Case {
    const char* text;
    std::optional<DeviceIdentity> identity;
  } cases[] = {
      {"id=abc\ntoken=t\nkey=k\n", abc},
      {"id=abc\r\ntoken=t\r\nkey=k\r\n", abc},
      {"id = abc\n\ttoken=\tt \nkey=k", abc},
      {"key=k\nid=x\n\njunk\nother=1\ntoken=t\nid=abc\n", abc},
      {"id=\ntoken=a=b=\nkey=k\n", DeviceIdentity{"", "a=b=", "k"}},
      {"id=abc\ntoken=t\n", std::nullopt},
      {"\xEF\xBB\xBFid=abc\ntoken=t\nkey=k\n", std::nullopt},
      {"id=\xE2\x80\x83"
       "abc\xC2\xA0\ntoken=t\nkey=k\n",
       abc},  // Unicode spaces trimmed
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_text(c.text), c.identity) << c.text;
}

TEST(DeviceFile, RoundTripsProtectedWithPrivateModes) {
  TempDir dir;
  const auto folder = dir.path() / "data";
  MarkingProtector protector;
  const DeviceIdentity identity{"dev-1", "tok-secret", std::string(64, 'a')};
  ASSERT_TRUE(write_device_file(folder, identity, protector));
  const std::string raw = read_raw(folder / DEVICE_FILE);
  EXPECT_TRUE(raw.starts_with("PROT"));
  EXPECT_EQ(raw.find("tok-secret"), std::string::npos);
  EXPECT_EQ(read_device_file(folder, protector), identity);
  struct stat st {};
  ASSERT_EQ(::stat((folder / DEVICE_FILE).c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(DeviceFile, APlainOrLooseFileIsReadAndThenProtected) {
  const DeviceIdentity identity{"d", "t", "k"};
  MarkingProtector protector;
  // Sealing here gives the last two cases valid protected content, so their loose mode is the sole
  // reason to rewrite them.
  const auto sealed = protector.protect(as_bytes(device_file_text(identity)));
  ASSERT_TRUE(sealed);
  struct Case {
    std::string bytes;
    mode_t mode;
  } cases[] = {
      {"id=d\ntoken=t\nkey=k\n", 0600},
      {"id=d\ntoken=t\nkey=k\n", 0644},
      {std::string(as_text(*sealed)), 0644},  // protected, but others may read it
      {std::string(as_text(*sealed)), 0660},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir.path() / DEVICE_FILE;
    write_raw(file, c.bytes);
    ::chmod(file.c_str(), c.mode);
    EXPECT_EQ(read_device_file(dir.path(), protector), identity);
    EXPECT_TRUE(read_raw(file).starts_with("PROT"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << c.mode;
    // The second read takes the sealed form that the first one left behind.
    EXPECT_EQ(read_device_file(dir.path(), protector), identity);
  }
}

TEST(DeviceFile, DamagedFilesGiveNoIdentityAndStayAsTheyWere) {
  TempDir dir;
  MarkingProtector protector;
  EXPECT_EQ(read_device_file(dir.path(), protector), std::nullopt);  // no file at all
  // In turn: a missing key, a byte that is not UTF-8, and a marked file that unprotects to bytes
  // that are not text.
  for (std::string_view damaged :
       {std::string_view("id=d\ntoken=t\n"), std::string_view("id=d\ntoken=\xFF\nkey=k\n"),
        std::string_view("PROT\xFF\xFE")}) {
    write_raw(dir.path() / DEVICE_FILE, damaged);
    EXPECT_EQ(read_device_file(dir.path(), protector), std::nullopt);
    EXPECT_EQ(read_raw(dir.path() / DEVICE_FILE), damaged);
  }
}

TEST(DeviceFile, StorableValues) {
  EXPECT_TRUE(is_storable_device_value("tok-abc="));
  EXPECT_TRUE(is_storable_device_value(""));
  // A line break would split the stored line, and outer whitespace would be trimmed on reading, so
  // neither value would come back unchanged.
  for (const char* bad : {"a\nb", " a", "a\t", "a\r", "\u00A0a"}) {
    EXPECT_FALSE(is_storable_device_value(bad)) << bad;
  }
}

}  // namespace
}  // namespace zq::win
