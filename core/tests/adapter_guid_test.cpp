/*
 * Checks how an adapter GUID is read from text into a 128-bit value, kept in a file under a given
 * folder, and replaced by a fixed default when that file gives no usable value. Parsing is covered
 * by a table of texts with the expected value or nothing. The file test writes through one
 * function, looks at the raw bytes, then reads through the other, all inside a temporary folder
 * that is removed at the end.
 */
#include "core/adapter_guid.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zq::core {
namespace {

namespace fs = std::filesystem;
using platform::Guid;

struct TempDir {
  // The process id and the test's name keep parallel runs apart. current_test_info() is null
  // outside a running test, so a TempDir must be created inside a test body.
  fs::path path =
      fs::temp_directory_path() / ("zq-guid-" + std::to_string(getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Removes leftovers but does not create the folder: the first read in the round-trip test
  // depends on it being absent.
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(AdapterGuid, TheDefaultSpellsTheProductWordInItsHighBits) {
  EXPECT_EQ(platform::to_hex(DEFAULT_ADAPTER_GUID), "6f726c756e6500009a3e5b1d2c4f7e01");
}

TEST(AdapterGuid, ParsingIsLenientButNeverGuesses) {
  // The limit is on the value, not on the number of digits: 39 zeros and a 1 still fit, while a 1
  // followed by 32 zeros needs a 129th bit and gives nothing.
  struct Case {
    const char* text;
    std::optional<Guid> guid;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", Guid{0x0123456789abcdefULL, 0x0123456789abcdefULL}},
      {"0123456789ABCDEF0123456789ABCDEF", Guid{0x0123456789abcdefULL, 0x0123456789abcdefULL}},
      {"  0123456789abcdef0123456789abcdef\n", Guid{0x0123456789abcdefULL, 0x0123456789abcdefULL}},
      {"123456789abcdef0123456789abcdef",
       Guid{0x0123456789abcdefULL, 0x0123456789abcdefULL}},  // 31 digits
      {"+1", Guid{0, 1}},
      {"0000000000000000000000000000000000000001", Guid{0, 1}},  // leading zeros beyond 32 digits
      {"10000000000000000000000000000000", Guid{0x1000000000000000ULL, 0}},
      {"100000000000000000000000000000000", std::nullopt},  // 129 bits
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0x1234", std::nullopt},
      {"-1", std::nullopt},
      {"not hex at all", std::nullopt},
      {"12 34", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_adapter_guid(c.text), c.guid) << c.text;
}

TEST(AdapterGuid, TheFileRoundTripsAndAnythingUnreadableMeansTheDefault) {
  TempDir dir;
  EXPECT_EQ(read_adapter_guid(dir.path), DEFAULT_ADAPTER_GUID);  // no folder, no file

  // Both halves are small numbers, so the file text below also proves that each is padded with
  // zeros to 16 digits, high half first.
  const Guid guid{0x00000000000000ffULL, 0x1ULL};
  write_adapter_guid(dir.path / "nested", guid);  // folders are made
  std::ifstream in(adapter_guid_path(dir.path / "nested"), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "00000000000000ff0000000000000001");  // 32 digits, no line end
  EXPECT_EQ(read_adapter_guid(dir.path / "nested"), guid);

  // The temporary stream closes at the end of this statement, so the bad text is in the file
  // before the next read.
  std::ofstream(adapter_guid_path(dir.path / "nested")) << "zz";
  EXPECT_EQ(read_adapter_guid(dir.path / "nested"), DEFAULT_ADAPTER_GUID);
}

TEST(AdapterGuid, RandomGuidsDiffer) { EXPECT_NE(random_adapter_guid(), random_adapter_guid()); }

}  // namespace
}  // namespace zq::core
