/*
 * Reads the configuration document into typed values, with error texts that name the field or type
 * at fault. read_config first runs parse_checked, which walks the text once to catch duplicate
 * members and once more to build the tree, and then picks the members out with small readers that
 * throw ReadError. It turns that exception into an error result, so the readers need no error
 * paths of their own. ru_preset_sites stands apart: it parses the document itself and answers any
 * mismatch with fewer sites or none.
 */
#include "account/server_config.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "runtime/json_text.hpp"

namespace zq::win {
namespace {

using nlohmann::json;

// Where a container sits in the document, as far as duplicate members matter.
enum class Role { Other, Root, Relays, RelayObject };

// One open object or array. The keys belong to the frame, so two relays may each have a "url"
// while one relay may not have two.
struct Frame {
  Role role;
  bool is_object;
  std::string key;  // the member whose value is being read
  std::set<std::string> keys;
};

// Carries the error text out of nested readers to read_config, which catches it.
struct ReadError {
  std::string text;
};

// Only these names are checked for duplicates; repeated members of other names pass.
bool is_known(Role role, const std::string& key) {
  if (role == Role::Root) return key == "server_pub" || key == "relays";
  if (role == Role::RelayObject) return key == "url" || key == "fallback";
  return false;
}

// Parses the document and refuses a known member that appears twice in the same object (the
// tree reader would keep the last one silently).
json parse_checked(std::string_view text) {
  std::vector<Frame> frames;
  struct Handler : nlohmann::json_sax<json> {
    std::vector<Frame>& frames;
    std::string error;
    explicit Handler(std::vector<Frame>& f) : frames(f) {}
    // The role of a new container follows from its parent and the parent's current key. An object
    // inside the array under the root's "relays" is a RelayObject, while the same object anywhere
    // else is Other.
    void open(bool is_object) {
      Role role = Role::Other;
      if (frames.empty()) {
        role = is_object ? Role::Root : Role::Other;
      } else if (frames.back().role == Role::Root && frames.back().key == "relays" && !is_object) {
        role = Role::Relays;
      } else if (frames.back().role == Role::Relays && is_object) {
        role = Role::RelayObject;
      }
      frames.push_back(Frame{role, is_object, {}, {}});
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      open(true);
      return true;
    }
    bool key(string_t& key) override {
      Frame& frame = frames.back();
      // Given {"server_pub": "a", "server_pub": "b"}, the second insert fails and parsing stops
      // with "duplicate field `server_pub`".
      if (is_known(frame.role, key) && !frame.keys.insert(key).second) {
        error = "duplicate field `" + key + "`";
        return false;
      }
      frame.key = key;
      return true;
    }
    bool end_object() override {
      frames.pop_back();
      return true;
    }
    bool start_array(std::size_t) override {
      open(false);
      return true;
    }
    bool end_array() override {
      frames.pop_back();
      return true;
    }
    // Stops the walk without keeping a text; the second parse below meets the same fault and words
    // it.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } handler(frames);
  // The last argument lets this pass stop at the end of the first value. Anything after it is left
  // to rt::parse_json.
  json::sax_parse(text, &handler, json::input_format_t::json, false);
  // Checked first, so a duplicate is reported even when the text after it is malformed.
  if (!handler.error.empty()) throw ReadError{handler.error};
  auto parsed = rt::parse_json(text);
  if (!parsed) throw ReadError{parsed.error().text()};
  return std::move(*parsed);
}

[[noreturn]] void wrong_type(const json& value, std::string_view expected) {
  throw ReadError{"invalid type: " + rt::describe_json_value(value) + ", expected " +
                  std::string(expected)};
}

std::string read_string(const json& value) {
  if (!value.is_string()) wrong_type(value, "a string");
  return value.get<std::string>();
}

std::vector<std::string> read_strings(const json& value) {
  if (!value.is_array()) wrong_type(value, "a sequence");
  std::vector<std::string> out;
  for (const auto& element : value) out.push_back(read_string(element));
  return out;
}

// The result refers into the object, which must outlive it.
const json& required(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw ReadError{std::string("missing field `") + name + "`"};
  return *it;
}

Relay read_relay(const json& value) {
  if (value.is_object()) {
    // Braced initialisers run left to right, so a relay that lacks both members is reported as
    // missing "url".
    return Relay{read_string(required(value, "url")), read_strings(required(value, "fallback"))};
  }
  if (value.is_array()) {
    // The array form has no names to go by, so the length must match exactly and the order is url,
    // then fallback.
    if (value.size() != 2) {
      throw ReadError{
          fmt::format("invalid length {}, expected struct Relay with 2 elements", value.size())};
    }
    return Relay{read_string(value[0]), read_strings(value[1])};
  }
  wrong_type(value, "struct Relay");
}

}  // namespace

Result<Config> read_config(std::string_view document) {
  try {
    const json root = parse_checked(document);
    if (!root.is_object()) wrong_type(root, "struct Config");
    Config config;
    // Only the type is checked here; whether the text is a usable key is not.
    config.server_pub = read_string(required(root, "server_pub"));
    const json& relays = required(root, "relays");
    if (!relays.is_array()) wrong_type(relays, "a sequence");
    for (const auto& relay : relays) config.relays.push_back(read_relay(relay));
    return config;
  } catch (const ReadError& e) {
    return invalid_data(e.text);
  }
}

std::vector<std::string> ru_preset_sites(std::string_view document) {
  auto root = rt::parse_json(document);
  std::vector<std::string> sites;
  if (!root || !root->is_object()) return sites;
  auto preset = root->find("ru_preset");
  if (preset == root->end() || !preset->is_object()) return sites;
  auto list = preset->find("sites");
  if (list == preset->end() || !list->is_array()) return sites;
  for (const auto& site : *list) {
    // Elements of other types are skipped and the order is kept: ["a.example", 5, "b.example"]
    // gives two sites.
    if (site.is_string()) sites.push_back(site.get<std::string>());
  }
  return sites;
}

}  // namespace zq::win
