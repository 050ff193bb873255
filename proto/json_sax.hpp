#pragma once
// Plumbing for strict JSON readers built on nlohmann's SAX interface: the reader is fed through an
// iterator that counts the bytes taken, so a fault found inside a callback can name the position
// where the reader stood, in the form "{message} at line {line} column {column}".

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zq::proto {

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_;
  std::size_t* taken_;
};

// Runs `reader` over `text` (strict: nothing may follow the value); `*taken` counts the bytes the
// reader has taken so far and is what the reader looks at to place a fault.
template <class Reader>
void sax_parse_counting(std::string_view text, std::size_t* taken, Reader* reader) {
  CountingIterator first(text.data(), taken);
  CountingIterator last(text.data() + text.size(), taken);
  nlohmann::json::sax_parse(first, last, reader, nlohmann::json::input_format_t::json, true, false);
}

// "{message} at line {line} column {column}" for the byte offset `offset` of `text`.
inline std::string json_position_text(std::string_view text, std::size_t offset,
                                      std::string_view message) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The part of the reader's syntax error that says what was wrong, without its own position.
inline std::string json_syntax_message(const nlohmann::detail::exception& ex) {
  // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..."
  const std::string_view what = ex.what();
  const auto colon = what.find(": ", what.find("column"));
  return colon == std::string_view::npos ? std::string(what) : std::string(what.substr(colon + 2));
}

}  // namespace zq::proto
