#include "control/line_reader.hpp"

namespace zq::win {

void LineReader::feed(std::string_view bytes) {
  if (dropping_) {
    const auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) return;
    dropping_ = false;
    bytes.remove_prefix(newline + 1);
  }
  compact();
  buffer_.append(bytes);
}

LineReader::Outcome LineReader::next(std::string& line) {
  const std::size_t newline = buffer_.find('\n', start_ + scanned_);
  std::size_t length;
  std::size_t consumed;
  if (newline != std::string::npos) {
    length = newline - start_;
    consumed = length + 1;
  } else if (buffered() > max_line_) {
    buffer_.clear();
    start_ = scanned_ = 0;
    dropping_ = true;
    return Outcome::TooLong;
  } else if (!finished_) {
    scanned_ = buffered();
    return Outcome::NeedMore;
  } else if (buffered() == 0) {
    return Outcome::End;
  } else {
    length = consumed = buffered();
  }
  if (length > max_line_) {
    start_ += consumed;
    scanned_ = 0;
    return Outcome::TooLong;
  }

  std::string_view text(buffer_.data() + start_, length);
  if (newline != std::string::npos && text.ends_with('\r')) text.remove_suffix(1);
  line.assign(text);
  start_ += consumed;
  scanned_ = 0;
  return Outcome::Line;
}

void LineReader::compact() {
  // Lines are taken from the front; move the rest down once the taken part dominates.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

}  // namespace zq::win
