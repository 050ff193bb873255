#include "control/line_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zq::win {
namespace {

using Outcome = LineReader::Outcome;

// Feeds `input` in pieces of `piece` bytes and collects every line until the end.
std::vector<std::string> lines_of(const std::string& input, std::size_t piece) {
  LineReader reader(64);
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  for (;;) {
    Outcome outcome = reader.next(line);
    if (outcome == Outcome::Line) {
      lines.push_back(line);
    } else if (outcome == Outcome::NeedMore) {
      if (at < input.size()) {
        reader.feed(std::string_view(input).substr(at, piece));
        at += piece;
      } else {
        reader.finish();
      }
    } else {
      EXPECT_EQ(outcome, Outcome::End);
      return lines;
    }
  }
}

TEST(LineReader, SplitsLinesWhereverTheInputIsCut) {
  const std::string input = "a\r\n\nb\rc\n{\"cmd\":\"status\"}\r\nlast";
  const std::vector<std::string> expected = {"a", "", "b\rc", "{\"cmd\":\"status\"}", "last"};
  for (std::size_t piece = 1; piece <= input.size(); ++piece) {
    EXPECT_EQ(lines_of(input, piece), expected) << "pieces of " << piece;
  }
  EXPECT_EQ(lines_of("x\n", 2), std::vector<std::string>{"x"});
  EXPECT_TRUE(lines_of("", 1).empty());
  // A lone "\r" at the end of input is part of the line, not a line end.
  EXPECT_EQ(lines_of("x\r", 1), std::vector<std::string>{"x\r"});
}

TEST(LineReader, RefusesALineOverTheLimitBeforeItEndsAndGoesOnAfterIt) {
  LineReader reader(8);
  std::string line;
  reader.feed("12345678\n123456789");
  EXPECT_EQ(reader.next(line), Outcome::Line);
  EXPECT_EQ(line, "12345678");
  EXPECT_EQ(reader.next(line), Outcome::TooLong);
  // The rest of the long line is dropped as it comes, without being kept.
  for (int i = 0; i < 1000; ++i) reader.feed("xxxxxxxxxxxxxxxx");
  EXPECT_EQ(reader.buffered(), 0u);
  EXPECT_EQ(reader.next(line), Outcome::NeedMore);
  reader.feed("xx\nnext\n");
  EXPECT_EQ(reader.next(line), Outcome::Line);
  EXPECT_EQ(line, "next");

  LineReader whole(8);
  whole.feed("123456789\nafter");
  EXPECT_EQ(whole.next(line), Outcome::TooLong);
  whole.finish();
  EXPECT_EQ(whole.next(line), Outcome::Line);
  EXPECT_EQ(line, "after");
  EXPECT_EQ(whole.next(line), Outcome::End);
}

}  // namespace
}  // namespace zq::win
