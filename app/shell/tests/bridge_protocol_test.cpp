/*
 * Tests both directions of the bridge between page and application: messages from the page must
 * carry the key to be parsed into calls, and replies, events and the page's script are built as
 * text that has to stay valid JSON or JavaScript.
 */
#include "app/shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace zq::app {
namespace {

TEST(BridgeProtocol, OnlyMessagesWithTheKeyAreCalls) {
  const std::string key = new_bridge_key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, new_bridge_key());

  auto call = parse_bridge_message(
      R"({"key":")" + key + R"(","command":"set_ru_direct","args":{"on":true}})", key);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "set_ru_direct");
  EXPECT_EQ(call->args, (nlohmann::json{{"on", true}}));

  // Missing args become an empty object, so a command can look up fields without checking for
  // null.
  auto no_args = parse_bridge_message(R"({"key":")" + key + R"(","command":"snapshot"})", key);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, nlohmann::json::object());

  // The error shows the order of the checks. A missing, wrong, shortened or non-string key is "not
  // allowed", while a bad command is reported as a bad message only once the key has matched.
  // Input that is not a JSON object is a bad message too.
  const struct {
    std::string message;
    std::string_view expected;
  } refused[] = {
      {R"({"command":"snapshot","args":{}})", BRIDGE_NOT_ALLOWED},
      {R"({"key":"00000000000000000000000000000000","command":"snapshot"})", BRIDGE_NOT_ALLOWED},
      {R"({"key":")" + key.substr(0, 31) + R"(","command":"snapshot"})", BRIDGE_NOT_ALLOWED},
      {R"({"key":7,"command":"snapshot"})", BRIDGE_NOT_ALLOWED},
      {R"({"key":")" + key + R"(","command":7})", BRIDGE_BAD_MESSAGE},
      {"not json", BRIDGE_BAD_MESSAGE},
      {"[]", BRIDGE_BAD_MESSAGE},
  };
  for (const auto& r : refused) {
    auto result = parse_bridge_message(r.message, key);
    ASSERT_FALSE(result) << r.message;
    EXPECT_EQ(result.error(), r.expected) << r.message;
  }
  // An empty key never matches, not even an empty one.
  EXPECT_FALSE(parse_bridge_message(R"({"key":"","command":"snapshot"})", ""));
}

TEST(BridgeProtocol, RepliesAndEventsAreJson) {
  // The value is inserted as ready-made JSON, while an error text is plain and gets quoted and
  // escaped.
  EXPECT_EQ(bridge_value_reply(R"({"state":"up"})"), R"({"value":{"state":"up"}})");
  EXPECT_EQ(bridge_value_reply("null"), R"({"value":null})");
  EXPECT_EQ(bridge_error_reply("config: HTTP 500 \"x\""), R"({"error":"config: HTTP 500 \"x\""})");
  // Invalid UTF-8 in a text cannot break the reply.
  EXPECT_EQ(nlohmann::json::parse(bridge_error_reply("bad \xff byte"))["error"],
            "bad \xEF\xBF\xBD byte");
  // The payload goes in as it stands, so it must be JSON already. The && makes the script do
  // nothing on a page that has not defined the receiver.
  EXPECT_EQ(bridge_event_script("toast", R"("hi </script>")"),
            R"(window.__ORLUNE_EMIT__ && window.__ORLUNE_EMIT__("toast", "hi </script>");)");

  const std::string script = bridge_script("0123456789abcdef0123456789abcdef");
  EXPECT_NE(script.find("'0123456789abcdef0123456789abcdef'"), std::string::npos);
  EXPECT_NE(script.find("handlers.orlune"), std::string::npos);
  // No placeholder may be left once the key is filled in.
  EXPECT_EQ(script.find("@KEY@"), std::string::npos);
}

}  // namespace
}  // namespace zq::app
