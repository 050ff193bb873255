/*
 * Feeds JSON documents to the configuration readers and compares the values or the exact error
 * texts. The main reader is strict about the fields it uses and reports what it expected, while
 * the preset reader never fails and returns whatever strings it can find.
 */
#include "account/server_config.hpp"

#include <gtest/gtest.h>

namespace zq::win {
namespace {

TEST(ReadConfig, ReadsBothRelayShapesInOrder) {
  // A relay may be an object with named fields or an array of URL and fallback list in that order.
  // Members that are not used, such as "extra", are passed over.
  auto config = read_config(R"({
    "server_pub": "abcd", "status": {"x": 1}, "message": null,
    "relays": [{"url": "https://a/t", "fallback": ["1.2.3.4:443"], "extra": true},
               ["https://b/t", []]]})");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->server_pub, "abcd");
  ASSERT_EQ(config->relays.size(), 2u);
  EXPECT_EQ(config->relays[0], (Relay{"https://a/t", {"1.2.3.4:443"}}));
  EXPECT_EQ(config->relays[1], (Relay{"https://b/t", {}}));
}

TEST(ReadConfig, NamesWhatIsWrong) {
  // An array relay needs exactly two elements, so lengths 1 and 3 are both refused. Fallback has
  // to be present and a sequence; null does not stand for an empty list. Repeating a used field is
  // an error instead of letting the last one win, and the top level, unlike a relay, cannot be an
  // array.
  struct Case {
    const char* document;
    const char* text;
  } cases[] = {
      {R"({"server_pub":"a","relays":[["u",[],"x"]]})",
       "invalid length 3, expected struct Relay with 2 elements"},
      {R"({"server_pub":"a","relays":[["u"]]})",
       "invalid length 1, expected struct Relay with 2 elements"},
      {R"({"server_pub":"a","relays":["u"]})", "invalid type: string \"u\", expected struct Relay"},
      {R"({"server_pub":"a","relays":[{"url":"u","fallback":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"server_pub":"a","relays":[{"url":"u","fallback":["h",5]}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"server_pub":"a","relays":[{"url":"u"}]})", "missing field `fallback`"},
      {R"({"relays":[]})", "missing field `server_pub`"},
      {R"({"server_pub":"a"})", "missing field `relays`"},
      {R"({"server_pub":1,"relays":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"server_pub":"a","server_pub":"b","relays":[]})", "duplicate field `server_pub`"},
      {R"({"server_pub":"a","relays":[{"url":"u","url":"v","fallback":[]}]})",
       "duplicate field `url`"},
      {R"([])", "invalid type: sequence, expected struct Config"},
  };
  for (const auto& c : cases) {
    auto config = read_config(c.document);
    // Stops here on success, because error() below needs a failed result.
    ASSERT_FALSE(config) << c.document;
    EXPECT_EQ(config.error().text(), c.text) << c.document;
  }
  // Repeated members that the reader does not use are no error; trailing text is.
  EXPECT_TRUE(read_config(R"({"server_pub":"a","relays":[],"x":1,"x":2})"));
  EXPECT_FALSE(read_config(R"({"server_pub":"a","relays":[]} x)"));
  EXPECT_FALSE(read_config(""));
}

// Entries of another type are dropped one by one, so 5 and null vanish while "a.ru" and "b.ru"
// keep their order.
TEST(RuPresetSites, TakesOnlyStrings) {
  EXPECT_EQ(ru_preset_sites(R"({"ru_preset":{"sites":["a.ru",5,null,"b.ru"]}})"),
            (std::vector<std::string>{"a.ru", "b.ru"}));
  // A missing or wrongly typed level, and even text that is not JSON, gives an empty list.
  for (const char* none : {"{}", R"({"ru_preset":{}})", R"({"ru_preset":{"sites":"a.ru"}})",
                           R"({"ru_preset":[]})", "not json", ""}) {
    EXPECT_TRUE(ru_preset_sites(none).empty()) << none;
  }
}

}  // namespace
}  // namespace zq::win
