/*
 * These tests pin how log events become stamped lines, both in a file and in a bounded list of
 * recent lines held in memory. The first two check pure helpers, one for timestamps and one for
 * splitting text. The others drive the process-wide log state through the fixture, which resets it
 * around each test and fixes the wall clock so that stamps can be compared exactly. Events enter
 * through the logging calls or straight through write_log_lines; the result is then read back from
 * the file or from recent_logs, which empties the list as it returns it.
 */
#include "core/service_log.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "platform/testing/files.hpp"

namespace zq::core {
namespace {

namespace fs = std::filesystem;

// Both constants name the same second, so change them together: the expected file contents are
// built from kStamp while the log reads kNow.
constexpr std::int64_t kNow = 1735689599;  // 2024-12-31 23:59:59 UTC
constexpr std::string_view kStamp = "2024-12-31 23:59:59Z";

using platform::testing::read_file;

using platform::testing::write_file;

// A final LF adds no empty entry, since getline fails once nothing is left after it; text after
// the last LF still counts as a line.
std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh log state, a fixed wall clock and a folder of its own for each test.
class ServiceLog : public ::testing::Test {
 protected:
  // The process id and test name keep runs in parallel out of each other's folder, and the removal
  // clears what a run with a reused id may have left. The "data" folder is deliberately not
  // created, so a test can show that the log creates it.
  void SetUp() override {
    reset_log_state_for_tests();
    set_log_wall_clock_for_tests([] { return kNow; });
    dir_ = fs::temp_directory_path() /
           fmt::format("orlune-log-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    log_ = dir_ / "data" / "service.log";
  }
  void TearDown() override {
    reset_log_state_for_tests();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path log_;
};

// Times before 1970 clamp to the epoch instead of going negative, and years past 9999 simply grow
// a fifth digit. The pair around 4107542400 shows one second leading from 28 February 2100
// straight to 1 March.
TEST(LogTimestamp, CivilDateOfUnixSeconds) {
  const std::map<std::int64_t, std::string> cases = {
      {INT64_MIN, "1970-01-01 00:00:00Z"},
      {-1, "1970-01-01 00:00:00Z"},
      {0, "1970-01-01 00:00:00Z"},
      {946684799, "1999-12-31 23:59:59Z"},
      {951827696, "2000-02-29 12:34:56Z"},   // leap day of a 400-year leap year
      {4107542399, "2100-02-28 23:59:59Z"},  // 2100 has no leap day
      {4107542400, "2100-03-01 00:00:00Z"},
      {253402300799, "9999-12-31 23:59:59Z"},
      {253402300800, "10000-01-01 00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(log_timestamp(seconds), text) << seconds;
}

// The number of replacements depends on how far the bytes could still be valid. E2 82 begins a
// real three-byte sequence, so the cut pair yields one U+FFFD; ED A0 can never begin one, so each
// of its three bytes yields its own.
TEST(SplitLogLines, LinesAreCleanUtf8WithoutBlankOnes) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"one\ntwo\n", {"one", "two"}},
      {"crlf\r\nlast\r", {"crlf", "last\r"}},  // only a CR right before LF goes
      {"in\rside\n", {"in\rside"}},
      {"\n\r\n\n", {}},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n",
       {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"}},
      {"bad\xFF end", {"bad" + fffd + " end"}},
      {"cut\xE2\x82", {"cut" + fffd}},  // a truncated sequence is one replacement
      {"\xE2\x82\nnext", {fffd, "next"}},
      {"\xC0\xAF", {fffd + fffd}},                        // overlong
      {"\xED\xA0\x80", {fffd + fffd + fffd}},             // surrogate
      {"\xF4\x90\x80\x80", {fffd + fffd + fffd + fffd}},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(split_log_lines(c.in), c.out) << c.in;
}

TEST_F(ServiceLog, EventsBeforeInitAreDiscardedAfterInitOnlyInfoAndAbove) {
  zq::log::error("zq_core::engine", "too early");
  EXPECT_EQ(recent_logs(), "");

  init_logging();
  init_logging();  // a second call changes nothing: one line per event
  zq::log::info("zq_core::engine", "engine: started {}", 1);
  zq::log::debug("zq_core::engine", "not kept");
  zq::log::trace("rivlet::stream::tcp", "not kept");
  zq::log::warn("zq_tunnel::carrier", "carrier: slow");
  zq::log::error("zq_windows::service", "service: failed");
  // The spdlog free functions use the default logger, so this shows that init_logging routes that
  // one into the recent lines too.
  spdlog::info("driver says {}", "hello");
  spdlog::debug("driver detail");
  EXPECT_EQ(recent_logs(),
            " INFO engine: started 1\n"
            " WARN carrier: slow\n"
            "ERROR service: failed\n"
            " INFO driver says hello");
  EXPECT_EQ(recent_logs(), "");  // drained
  EXPECT_FALSE(fs::exists(log_));
}

// In the file each line gets the stamp, but only the first carries the level. The two spaces
// before INFO are the separator and the padding of the level to five characters. Recent lines have
// no stamp.
TEST_F(ServiceLog, MultiLineEventSharesOneStampInFileAndRecent) {
  init_logging();
  set_log_file(log_);  // creates the missing folders
  zq::log::info("zq_windows::service", "first\nsecond");
  set_log_wall_clock_for_tests([] { return -86400; });  // a clock before 1970
  zq::log::warn("zq_windows::service", "late");

  EXPECT_EQ(read_file(log_), fmt::format("{0}  INFO first\n{0} second\n"
                                         "1970-01-01 00:00:00Z  WARN late\n",
                                         kStamp));
  EXPECT_EQ(recent_logs(), " INFO first\nsecond\n WARN late");
}

TEST_F(ServiceLog, RotatesOnlyAFileLargerThanTheLimit) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (Case c : {Case{ROTATE_BYTES, false}, Case{ROTATE_BYTES + 1, true}}) {
    SCOPED_TRACE(c.size);
    fs::create_directories(log_.parent_path());
    fs::path older = log_;
    // Appending with += adds no separator, so this gives "service.log.1" beside the log, not a
    // file below it.
    older += ".1";
    write_file(older, "old generation\n");
    write_file(log_, "");
    // Growing the empty file this way sets the exact size without writing that much text. The
    // limit itself still passes: only one byte more moves the file to ".1", replacing the older
    // one there.
    fs::resize_file(log_, c.size);
    set_log_file(log_);

    write_log_lines(" INFO event\n");

    const std::string line = fmt::format("{}  INFO event\n", kStamp);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(older), c.size);
      EXPECT_EQ(read_file(log_), line);
    } else {
      EXPECT_EQ(read_file(older), "old generation\n");
      EXPECT_EQ(fs::file_size(log_), c.size + line.size());
    }
  }
}

TEST_F(ServiceLog, RecentLinesKeepTheNewestTwoThousand) {
  for (int i = 0; i < 2500; ++i) write_log_lines(fmt::format(" INFO event {}\n", i));
  std::vector<std::string> lines;
  std::istringstream in(recent_logs());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), RECENT_LINES_MAX);
  // Events 0 to 2499 are written and 2000 are kept, so the oldest 500 (0 to 499) have been
  // dropped.
  EXPECT_EQ(lines.front(), " INFO event 500");
  EXPECT_EQ(lines.back(), " INFO event 2499");
  EXPECT_EQ(recent_logs(), "");
}

TEST_F(ServiceLog, FileTroubleNeverLosesTheRecentLines) {
  set_log_file(log_);
  write_log_lines(" INFO one\n");
  fs::remove(log_);  // deleted between events: the next event starts a new file
  write_log_lines(" INFO two\n");
  EXPECT_EQ(read_file(log_), fmt::format("{}  INFO two\n", kStamp));

  fs::remove(log_);
  fs::create_directory(log_);  // the path cannot be opened as a file
  // The return value is the length of the text passed in, here 12 bytes, even though the file
  // could not be opened.
  EXPECT_EQ(write_log_lines(" INFO three\n"), std::string_view(" INFO three\n").size());
  EXPECT_EQ(recent_logs(), " INFO one\n INFO two\n INFO three");
}

TEST_F(ServiceLog, LinesOfOneEventAreNeverInterleaved) {
  init_logging();
  set_log_file(log_);
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int e = 0; e < kEvents; ++e)
        zq::log::info("zq_core::engine", "t{} e{} a\nt{} e{} b\nt{} e{} c", t, e, t, e, t, e);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> lines = file_lines(log_);
  // This must stop the test on a mismatch: 8 * 200 * 3 = 4800 lines is a multiple of three, which
  // keeps the i + 1 and i + 2 reads below in range.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEvents * 3});
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    const std::string prefix = fmt::format("{}  INFO ", kStamp);
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    // Cuts the prefix and the final " a", so "t3 e17 a" becomes "t3 e17". The next two lines must
    // repeat that head; the order between threads is left open.
    const std::string head = lines[i].substr(prefix.size(), lines[i].size() - prefix.size() - 2);
    EXPECT_EQ(lines[i + 1], fmt::format("{} {} b", kStamp, head));
    EXPECT_EQ(lines[i + 2], fmt::format("{} {} c", kStamp, head));
  }
}

}  // namespace
}  // namespace zq::core
