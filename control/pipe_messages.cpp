/*
 * Turns a request line into a Request in one walk over the text, and writes requests and replies
 * as compact JSON. deserialize_request hands the line to the proto reader, which calls back into
 * RequestReader. Syntax and command faults are recorded during the walk, while profile and exclude
 * values are only collected, because the command that decides whether they matter may come later;
 * finish() must run after the walk and makes that choice. Reader and callbacks share one counter
 * of consumed characters, which places the faults. Both writers put their values through
 * append_json_string, so a line feed inside a value never breaks the one-line form.
 */
#include "control/pipe_messages.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proto/encoding.hpp"
#include "proto/json_sax.hpp"

namespace zq::win {
namespace {

// The index of a word is its command number: read_command stores it, finish() switches on it and
// serialize_request gets it from the variant's index(). So the order must match the alternatives
// of Request::cmd; status, for example, is 2 in both.
constexpr std::array<std::string_view, 4> COMMAND_WORDS = {"connect", "disconnect", "status",
                                                           "logs"};

// Reads a request object as the reader walks through it. Only the members of the top-level object
// are looked at; everything below them is checked for syntax and otherwise skipped, except the
// strings of an "exclude" array.
class RequestReader {
 public:
  using json = nlohmann::json;

  // Keeps only references: the text and the counter must outlive the reader, and the counter has
  // to move on during the walk because fail_here() reads it.
  RequestReader(std::string_view text, const std::size_t* taken) : text_(text), taken_(taken) {}

  // The result once the reader has finished without a fault of its own.
  Result<Request, std::string> finish() {
    // The reader takes a NUL byte for the end of the text: whatever follows the value there is
    // still on the line.
    if (!error_) {
      if (const std::size_t nul = text_.find('\0'); nul != std::string_view::npos)
        fail_at(nul + 1, "trailing characters");
    }
    if (error_) return *error_;
    if (!command_) return std::string("missing field `cmd`");
    // Connect does its own duplicate check, since there a wrong type that comes earlier wins:
    // profile 5 and then profile "a" gives the type fault for connect but the duplicate for
    // status.
    if (*command_ == 0) return connect_request();
    // A known member given twice makes any request bad, whatever its command.
    if (auto duplicate = duplicate_member()) return *duplicate;
    switch (*command_) {
      case 1: return Request{Request::Disconnect{}};
      case 2: return Request{Request::Status{}};
      default: return Request{Request::Logs{}};
    }
  }

  // SAX callbacks.
  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(fmt::format("boolean `{}`", value)); }
  bool number_integer(json::number_integer_t value) {
    return number(fmt::format("integer `{}`", value));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return number(fmt::format("integer `{}`", value));
  }
  bool number_float(json::number_float_t, const std::string& text) {
    return number(fmt::format("floating point `{}`", text));
  }
  bool binary(json::binary_t&) { return scalar("bytes"); }

  bool string(std::string& value) {
    if (depth_ == 0) return fail_here(invalid_root(fmt::format("string \"{}\"", value)));
    if (depth_ == 1) {
      switch (slot_) {
        case Slot::Cmd: return read_command(value);
        case Slot::Profile:
          members_.push_back({Slot::Profile, {}, std::move(value), {}});
          return true;
        case Slot::Exclude:
          // Kept as a fault of the member instead of stopping here, because cmd may still follow
          // and another command ignores the wrong type.
          members_.push_back({Slot::Exclude,
                              type_error(fmt::format("string \"{}\"", value), "a sequence"),
                              {},
                              {}});
          return true;
        default: return true;
      }
    }
    // Depth 2 is also reached inside unknown members, so in_exclude_ has to tell them apart.
    // back() is the exclude member, as new members are added at depth 1 only.
    if (depth_ == 2 && in_exclude_ && !members_.back().fault)
      members_.back().list.push_back(std::move(value));
    return true;
  }

  bool start_object(std::size_t) {
    if (depth_ == 1) member_value("map");
    if (depth_ == 2) exclude_element("map");
    return enter();
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail_here(invalid_root("sequence"));
    if (depth_ == 1 && slot_ == Slot::Exclude) {
      // Added before its elements come, so that an empty array still counts as given and the
      // strings have a place to go.
      members_.push_back({Slot::Exclude, {}, {}, {}});
      in_exclude_ = true;
    } else if (depth_ == 1) {
      member_value("sequence");
    } else if (depth_ == 2) {
      exclude_element("sequence");
    }
    return enter();
  }
  bool end_object() {
    --depth_;
    if (depth_ > 0) return true;
    root_done_ = true;
    if (!command_) return fail_here("missing field `cmd`");
    return true;
  }
  bool end_array() {
    --depth_;
    // An array inside exclude ends at depth 2 and leaves the flag set; only the end of exclude
    // itself brings the depth back to 1 here.
    if (depth_ == 1) in_exclude_ = false;
    return true;
  }

  bool key(std::string& name) {
    if (depth_ != 1) return true;
    if (name == "cmd") {
      if (command_) return fail_here("duplicate field `cmd`");
      slot_ = Slot::Cmd;
    } else if (name == "profile") {
      slot_ = Slot::Profile;
    } else if (name == "exclude") {
      slot_ = Slot::Exclude;
    } else {
      slot_ = Slot::Other;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    std::string message;
    if (root_done_) {
      message = "trailing characters";
    } else {
      message = proto::json_syntax_message(ex);
    }
    // The reader counts the end of input as one more character.
    fail_at(std::min(position, text_.size()), message);
    return false;
  }

 private:
  enum class Slot { None, Cmd, Profile, Exclude, Other };
  struct Member {
    Slot name;
    std::optional<std::string> fault;  // wrong type
    std::string text;                  // profile
    std::vector<std::string> list;     // exclude
  };

  static std::string invalid_root(std::string_view what) {
    return fmt::format("invalid type: {}, expected internally tagged enum Request", what);
  }
  static std::string type_error(std::string_view what, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", what, expected);
  }

  bool enter() {
    if (++depth_ > MAX_REQUEST_DEPTH) return fail_here("recursion limit exceeded");
    return true;
  }

  // The reader finds the end of a number by taking the character after it (unless the text ends
  // there); a fault at the number stands before that character.
  bool number(const std::string& what) {
    // A JSON number ends in a digit, so a non-digit as the last character taken is the lookahead.
    // The range test keeps the index inside the text.
    number_lookahead_ = *taken_ > 0 && *taken_ <= text_.size() &&
                        !std::isdigit(static_cast<unsigned char>(text_[*taken_ - 1]));
    bool go_on = scalar(what);
    // Cleared so that faults at other tokens do not lose a column.
    number_lookahead_ = false;
    return go_on;
  }

  // A value that is not an object or array.
  bool scalar(const std::string& what) {
    if (depth_ == 0) return fail_here(invalid_root(what));
    if (depth_ == 1) {
      if (slot_ == Slot::Cmd) return fail_here(type_error(what, "variant identifier"));
      member_value(what);
    } else if (depth_ == 2) {
      exclude_element(what);
    }
    return true;
  }

  // A member value of the wrong type (anything but the string of "profile" or the array of
  // "exclude"); a wrong "cmd" is refused at once.
  void member_value(std::string_view what) {
    // Reached for objects and arrays only, as string() and scalar() handle cmd themselves. The
    // walk may go on after this, but fail_at() keeps the first fault.
    if (slot_ == Slot::Cmd) {
      fail_here(type_error(what, "variant identifier"));
    } else if (slot_ == Slot::Profile) {
      members_.push_back({Slot::Profile, type_error(what, "a string"), {}, {}});
    } else if (slot_ == Slot::Exclude) {
      members_.push_back({Slot::Exclude, type_error(what, "a sequence"), {}, {}});
    }
  }

  void exclude_element(std::string_view what) {
    if (in_exclude_ && !members_.back().fault) members_.back().fault = type_error(what, "a string");
  }

  bool read_command(const std::string& word) {
    for (std::size_t i = 0; i < COMMAND_WORDS.size(); ++i) {
      if (word == COMMAND_WORDS[i]) {
        command_ = static_cast<int>(i);
        return true;
      }
    }
    return fail_here(fmt::format(
        "unknown variant `{}`, expected one of `connect`, `disconnect`, `status`, `logs`", word));
  }

  static std::string duplicate_text(Slot name) {
    return fmt::format("duplicate field `{}`", name == Slot::Profile ? "profile" : "exclude");
  }

  // The first "profile" or "exclude" that came a second time.
  std::optional<std::string> duplicate_member() const {
    bool profile = false, exclude = false;
    for (const Member& member : members_) {
      // Members hold only these two names, so one flag for each is enough. For exclude, profile,
      // profile, exclude the result is profile.
      bool& seen = member.name == Slot::Profile ? profile : exclude;
      if (seen) return duplicate_text(member.name);
      seen = true;
    }
    return std::nullopt;
  }

  // The members of a connect request, in the order they came: the first fault wins.
  Result<Request, std::string> connect_request() {
    std::optional<std::string> profile;
    std::optional<std::vector<std::string>> exclude;
    for (Member& member : members_) {
      const bool is_profile = member.name == Slot::Profile;
      // The duplicate test stands before the type test: profile "a" followed by profile 5 is a
      // duplicate, not a type fault.
      if (is_profile ? profile.has_value() : exclude.has_value())
        return duplicate_text(member.name);
      if (member.fault) return *member.fault;
      if (is_profile) {
        // Moves the text out of members_, so finish() gives a full result only once.
        profile = std::move(member.text);
      } else {
        exclude = std::move(member.list);
      }
    }
    if (!profile) return std::string("missing field `profile`");
    return Request{Request::Connect{std::move(*profile),
                                    exclude ? std::move(*exclude) : std::vector<std::string>{}}};
  }

  bool fail_here(std::string_view message) {
    // The counter includes the current token, so it is also the column in a one-line text. For
    // {"cmd":1} the reader has taken 9 characters, the last being the brace; one less gives column
    // 8.
    fail_at(*taken_ - (number_lookahead_ ? 1 : 0), message);
    return false;
  }
  void fail_at(std::size_t offset, std::string_view message) {
    if (!error_) error_ = proto::json_position_text(text_, offset, message);
  }

  std::string_view text_;
  const std::size_t* taken_;
  int depth_ = 0;
  bool root_done_ = false;
  bool in_exclude_ = false;
  bool number_lookahead_ = false;
  // Set by the last key at depth 1 and meant for the value after it; deeper keys leave it alone.
  Slot slot_ = Slot::None;
  std::optional<int> command_;
  std::vector<Member> members_;
  std::optional<std::string> error_;
};

void append_escaped_utf8(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Tests the unsigned value: where char is signed, bytes from 0x80 up would be negative and
        // look like control characters. 0x1f is written with the digits 1 and f.
        if (byte < 0x20) {
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 (RFC 3629, table 3-7 of
// the Unicode standard).
std::size_t utf8_sequence_length(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must hold at least one byte.
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  // The allowed range of the second byte. Four leads narrow it: 0xe0 and 0xf0 to shut out overlong
  // forms, 0xed surrogates, 0xf4 values above U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // Has to come before the reads below, which would run past a sequence cut off at the end.
  if (text.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

Result<Request, std::string> deserialize_request(std::string_view line) {
  std::size_t taken = 0;
  RequestReader reader(line, &taken);
  proto::sax_parse_counting(line, &taken, &reader);
  return reader.finish();
}

std::string serialize_response(const Response& response) {
  std::string out;
  // Only a reserve: 24 covers the ok member and the closing brace, 16 the name and punctuation of
  // a member, of which detail needs 12. Escapes may still make the string grow.
  std::size_t size = 24;
  for (const auto* member : {&response.error, &response.state, &response.detail, &response.logs}) {
    if (*member) size += member->value().size() + 16;
  }
  out.reserve(size);
  out += response.ok ? "{\"ok\":true" : "{\"ok\":false";
  auto member = [&](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    out += ",\"";
    out += name;
    out += "\":";
    append_json_string(out, *value);
  };
  member("error", response.error);
  member("state", response.state);
  member("detail", response.detail);
  member("logs", response.logs);
  out += '}';
  return out;
}

std::string serialize_request(const Request& request) {
  std::string out = "{\"cmd\":\"";
  out += COMMAND_WORDS[request.cmd.index()];
  out += '"';
  if (const auto* connect = std::get_if<Request::Connect>(&request.cmd)) {
    out += ",\"profile\":";
    append_json_string(out, connect->profile);
    out += ",\"exclude\":[";
    for (std::size_t i = 0; i < connect->exclude.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, connect->exclude[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

Response error_response(std::string text) {
  return Response{.ok = false, .error = std::move(text)};
}

// text must not point into out, because appending can move out's buffer. Text that is well formed
// as a whole is escaped in one go; otherwise it is taken one sequence at a time.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (proto::is_utf8(text)) {
    append_escaped_utf8(out, text);
  } else {
    while (!text.empty()) {
      std::size_t length = utf8_sequence_length(text);
      if (length == 0) {
        // One U+FFFD per bad byte, then the search starts again at the next byte, so good text
        // after a bad lead is kept.
        out += "\xef\xbf\xbd";
        length = 1;
      } else {
        append_escaped_utf8(out, text.substr(0, length));
      }
      text.remove_prefix(length);
    }
  }
  out += '"';
}

}  // namespace zq::win
