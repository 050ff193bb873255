#pragma once
// Splits the byte stream of a control-pipe connection into request lines: a line ends with "\n",
// a "\r" directly before it is dropped, and the bytes before the end of input count as a last line
// even without "\n". A line longer than the limit is refused as a whole: its bytes are dropped as
// they arrive, up to its "\n", so a client cannot make the service hold more than about the limit
// per connection, and the lines after it are read as usual.

#include <cstddef>
#include <string>
#include <string_view>

namespace zq::win {

// Far above the largest request the application sends (a connect with its exclusion list, about
// 200 KB).
inline constexpr std::size_t MAX_REQUEST_LINE = 1024 * 1024;

class LineReader {
 public:
  enum class Outcome {
    Line,      // `line` holds the next line
    NeedMore,  // feed more bytes or finish
    End,       // the input ended after the last line
    TooLong,   // the next line is longer than the limit; the rest of it will be dropped
  };

  explicit LineReader(std::size_t max_line = MAX_REQUEST_LINE) : max_line_(max_line) {}

  // Appends received bytes.
  void feed(std::string_view bytes);
  // Marks the end of the input.
  void finish() { finished_ = true; }

  Outcome next(std::string& line);

  // Bytes received but not yet given out as lines.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  void compact();

  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the next line
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no "\n"
  bool finished_ = false;
  bool dropping_ = false;  // inside a line that was too long, until its "\n"
};

}  // namespace zq::win
