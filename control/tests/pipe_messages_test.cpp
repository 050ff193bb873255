/*
 * Checks reading and writing of the pipe's messages through the public functions alone. The
 * reading tests run tables of lines and compare the whole Request or the error text, with its
 * position where the fault is met during the walk. The writing tests compare exact strings. A
 * large request and texts full of escapes are also read back, with deserialize_request or the JSON
 * library, to show that nothing is lost.
 */
#include "control/pipe_messages.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zq::win {
namespace {

using Connect = Request::Connect;

TEST(PipeMessages, ReadsRequests) {
  struct Case {
    std::string line;
    Request expected;
  };
  // The name written with an escape is cmd once decoded, so names are compared after unescaping.
  // The second connect case gives exclude and profile before cmd, which works because members are
  // kept until the command is known.
  const Case cases[] = {
      {R"({"cmd":"status"})", {Request::Status{}}},
      {R"({"cmd":"logs"})", {Request::Logs{}}},
      {" \t{ \"cmd\" : \"disconnect\" } \r ", {Request::Disconnect{}}},
      {R"({"c\u006dd":"status"})", {Request::Status{}}},
      // Unknown members are ignored, whatever they hold, and "cmd" need not come first.
      {R"({"x":{"y":[1,{"z":null}]},"cmd":"status","n":-1.5e3})", {Request::Status{}}},
      {R"({"cmd":"connect","profile":"relay=https://r/\n"})", {Connect{"relay=https://r/\n", {}}}},
      {R"({"exclude":["10.0.0.0/8","fe80::/10"],"extra":true,"profile":"p","cmd":"connect"})",
       {Connect{"p", {"10.0.0.0/8", "fe80::/10"}}}},
      {R"({"cmd":"connect","profile":"","exclude":[]})", {Connect{"", {}}}},
      // A member that only connect names is ignored by the other commands, whatever it holds.
      {R"({"cmd":"disconnect","profile":5,"exclude":{}})", {Request::Disconnect{}}},
  };
  for (const Case& c : cases) {
    auto read = deserialize_request(c.line);
    // ASSERT instead of EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(read.has_value()) << c.line << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.line;
  }
}

TEST(PipeMessages, RefusesBadRequestsWithTheReadersMessage) {
  // A format string held in a run-time variable, so its uses wrap it in fmt::runtime to get past
  // the compile-time check.
  const std::string unknown =
      "unknown variant `{}`, expected one of `connect`, `disconnect`, `status`, `logs`";
  struct Case {
    std::string line;
    std::string message;
  };
  // The column is that of the last character of the token at fault: "Status" ends at 15, the
  // second "cmd" key at 21. In the disconnect case with profile 1 between two excludes, the wrong
  // types go unreported and the duplicate is named.
  const Case cases[] = {
      {R"({"cmd":"Status"})",
       fmt::format(fmt::runtime(unknown), "Status") + " at line 1 column 15"},
      {R"({"cmd":"start"})", fmt::format(fmt::runtime(unknown), "start") + " at line 1 column 14"},
      {R"({"a":1})", "missing field `cmd` at line 1 column 7"},
      {R"({})", "missing field `cmd` at line 1 column 2"},
      {R"({"cmd":"status","cmd":"status"})", "duplicate field `cmd` at line 1 column 21"},
      {R"({"cmd":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 8"},
      {R"({"cmd":"status"} x)", "trailing characters at line 1 column 18"},
      {R"({"cmd":"status"}{})", "trailing characters at line 1 column 17"},
      // The reader stops at a NUL byte as if the text ended there; the line goes on.
      {std::string(R"({"cmd":"status"})") + '\0', "trailing characters at line 1 column 17"},
      {std::string(R"({"cmd":"logs"} )") + '\0' + "\xff{}",
       "trailing characters at line 1 column 16"},
      {std::string(R"({"cmd":"status"})") + '\0' + R"({"cmd":"connect"})",
       "trailing characters at line 1 column 17"},
      {R"("status")",
       "invalid type: string \"status\", expected internally tagged enum Request at line 1 column "
       "8"},
      // Faults in the members of a connect request are found after the text: no position.
      {R"({"cmd":"connect"})", "missing field `profile`"},
      {R"({"cmd":"connect","exclude":[]})", "missing field `profile`"},
      {R"({"cmd":"connect","profile":"a","profile":"b"})", "duplicate field `profile`"},
      {R"({"exclude":[],"cmd":"connect","profile":"a","exclude":[]})", "duplicate field `exclude`"},
      // Every command refuses a repeated member, also one it does not read.
      {R"({"cmd":"status","profile":"a","profile":"b"})", "duplicate field `profile`"},
      {R"({"cmd":"disconnect","profile":"a","profile":5})", "duplicate field `profile`"},
      {R"({"cmd":"disconnect","exclude":[],"profile":1,"exclude":5})", "duplicate field `exclude`"},
      {R"({"profile":{},"cmd":"logs","profile":[]})", "duplicate field `profile`"},
      {R"({"cmd":"connect","profile":5})", "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"connect","profile":"a","exclude":"10.0.0.0/8"})",
       "invalid type: string \"10.0.0.0/8\", expected a sequence"},
      {R"({"cmd":"connect","profile":"a","exclude":["10.0.0.0/8",["x"]]})",
       "invalid type: sequence, expected a string"},
      {R"({"cmd":"connect","profile":"a","exclude":null})",
       "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    auto read = deserialize_request(c.line);
    ASSERT_FALSE(read.has_value()) << c.line;
    EXPECT_EQ(read.error(), c.message) << c.line;
  }
}

TEST(PipeMessages, RefusesSyntaxFaultsWithAPosition) {
  // Only the end of the message is compared, so these cases fix the position and leave the wording
  // open.
  struct Case {
    std::string line;
    std::string suffix;
  };
  // At the end of input the column is the text's length: 0 for an empty line, 7 after {"cmd":. The
  // control byte inside a string is refused at its own column, 12: eight characters up to the
  // opening quote, three letters, then the byte.
  const Case cases[] = {
      {"", " at line 1 column 0"},
      {"   ", " at line 1 column 3"},
      {"hello", " at line 1 column 1"},
      {R"({"cmd":)", " at line 1 column 7"},
      {R"({"cmd":"status",})", " at line 1 column 17"},
      {R"([{"cmd":"status"}])", " at line 1 column 1"},
      {"{\"cmd\":\"sta\x01tus\"}", " at line 1 column 12"},
  };
  for (const Case& c : cases) {
    auto read = deserialize_request(c.line);
    ASSERT_FALSE(read.has_value()) << c.line;
    EXPECT_TRUE(read.error().ends_with(c.suffix)) << c.line << ": " << read.error();
  }
}

TEST(PipeMessages, LimitsNestingTo128Levels) {
  // Puts levels - 1 arrays inside the object, so nested(128) holds 127 arrays.
  auto nested = [](int levels) {
    // The request object is the first level.
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           R"(,"cmd":"logs"})";
  };
  EXPECT_TRUE(deserialize_request(nested(128)).has_value());
  auto deep = deserialize_request(nested(129));
  ASSERT_FALSE(deep.has_value());
  // The text before the brackets takes 5 characters and the 128th bracket is the 129th level, so
  // the fault stands at 5 + 128 = 133.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 133");
  // Far deeper input stops at the limit instead of exhausting anything.
  EXPECT_FALSE(deserialize_request(R"({"x":)" + std::string(500000, '[')).has_value());
}

TEST(PipeMessages, ReadsALargeConnectRequest) {
  Connect connect{std::string(30000, 'k'), {}};
  // i / 256 reaches 42 at most, so the octets stay in range and no two networks are alike.
  for (int i = 0; i < 11000; ++i)
    connect.exclude.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
  const std::string line = serialize_request({connect});
  // Makes sure the line really has the size the test is about.
  ASSERT_GT(line.size(), 200000u);
  auto read = deserialize_request(line);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(std::get<Connect>(read->cmd), connect);
}

TEST(PipeMessages, WritesCompactRepliesInMemberOrder) {
  // Unset members leave no trace, not even null.
  EXPECT_EQ(serialize_response({.ok = true}), R"({"ok":true})");
  EXPECT_EQ(serialize_response({.ok = true, .state = "disconnected"}),
            R"({"ok":true,"state":"disconnected"})");
  EXPECT_EQ(serialize_response(error_response("bad request: x")),
            R"({"ok":false,"error":"bad request: x"})");
  // Sets all the members to fix their order; error together with ok true shows that the writer
  // does not tie them.
  EXPECT_EQ(
      serialize_response({.ok = true, .error = "e", .state = "s", .detail = "d", .logs = "l"}),
      R"({"ok":true,"error":"e","state":"s","detail":"d","logs":"l"})");
  EXPECT_EQ(serialize_response({.ok = true, .state = "up", .detail = "up tcp=1"}),
            R"({"ok":true,"state":"up","detail":"up tcp=1"})");
}

TEST(PipeMessages, EscapesTextsSoTheyReadBack) {
  const std::string logs = "a \"quoted\" C:\\path\n\ttab\r\x01\x1f\x7f/ünïcode ✓";
  const std::string json = serialize_response({.ok = true, .logs = logs});
  EXPECT_EQ(json.find('\n'), std::string::npos);
  // Control bytes without a short escape get four lower-case hex digits; 0x7f is not among them
  // and stays as it is, as do the non-ASCII letters.
  EXPECT_NE(json.find(R"(\"quoted\" C:\\path\n\ttab\r\u0001\u001f)"), std::string::npos) << json;
  EXPECT_EQ(nlohmann::json::parse(json).at("logs").get<std::string>(), logs);

  // Ill-formed bytes cannot reach a reply as they are: they become U+FFFD.
  const std::string bad = serialize_response({.ok = false, .error = "x\xff\xc3y\xe2\x82"});
  // 0xff can start nothing and 0xc3 lacks its second byte because y follows, so each gives one
  // mark and y survives. The cut sequence 0xe2 0x82 gives two, one per byte.
  EXPECT_EQ(nlohmann::json::parse(bad).at("error").get<std::string>(),
            "x\xef\xbf\xbd\xef\xbf\xbdy\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(PipeMessages, WritesRequestsAsTheApplicationDoes) {
  EXPECT_EQ(serialize_request({Request::Disconnect{}}), R"({"cmd":"disconnect"})");
  EXPECT_EQ(serialize_request({Request::Status{}}), R"({"cmd":"status"})");
  EXPECT_EQ(serialize_request({Request::Logs{}}), R"({"cmd":"logs"})");
  EXPECT_EQ(serialize_request({Connect{"a=b\nc=d", {"10.0.0.0/8"}}}),
            R"({"cmd":"connect","profile":"a=b\nc=d","exclude":["10.0.0.0/8"]})");
  // An empty exclude list is still written.
  EXPECT_EQ(serialize_request({Connect{"p", {}}}),
            R"({"cmd":"connect","profile":"p","exclude":[]})");
}

}  // namespace
}  // namespace zq::win
