/*
 * Checks the client side of the service's line protocol, first the reply parser alone and then
 * whole exchanges over a real Unix socket. `SocketServer` accepts connections on its own thread
 * and passes each to a handler, while `PipeTest::call` drives `pipe_request` on the test's thread.
 * Handlers write into the test's local variables, so tests that inspect those join the server
 * first. Retry waits run on the manual clock, so the busy case needs no real delay.
 */
#include "app/pipe_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "app/tests/fakes.hpp"

namespace zq::app {
namespace {

namespace asio = boost::asio;
using testing::run;
using win::Request;
using win::Response;

// Unknown members are skipped whatever their nesting, null counts as absent, and blanks around the
// value are allowed. A reply may also be an array whose places stand for fields: in the last case
// the third item is the state and the fifth the logs.
TEST(ReadResponse, AcceptedForms) {
  struct Case {
    const char* line;
    Response expected;
  };
  const Case cases[] = {
      {R"({"ok":true})", {.ok = true}},
      {R"({"state":null,"x":[1,{"y":[]}],"ok":true})", {.ok = true}},
      {R"( {"ok":false,"error":"profile: no relay"} )",
       {.ok = false, .error = "profile: no relay"}},
      {R"({"ok":true,"state":"up","detail":"up tcp=1","logs":"a\nb"})",
       {.ok = true, .state = "up", .detail = "up tcp=1", .logs = "a\nb"}},
      {R"([true,null,"up",null,"l"])", {.ok = true, .state = "up", .logs = "l"}},
  };
  for (const Case& c : cases) {
    auto got = read_response(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.line;
  }
}

// Pins the messages character for character, positions included. A missing field is reported at
// the closing brace, column 14 of `{"state":"up"}`, and a duplicate at the end of the second key,
// column 15 of `{"ok":true,"ok":false}`.
TEST(ReadResponse, RefusedFormsCarryTheReadersText) {
  struct Case {
    const char* line;
    const char* text;
  };
  const Case cases[] = {
      {R"({"state":"up"})", "missing field `ok` at line 1 column 14"},
      {R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok` at line 1 column 15"},
      {R"({"ok":true,"error":5})",
       "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"ok":true,"logs":["a"]})",
       "invalid type: sequence, expected a string at line 1 column 19"},
      {R"(5)", "invalid type: integer `5`, expected struct Response at line 1 column 1"},
      {R"([true,null,null,null])",
       "invalid length 4, expected struct Response with 5 elements at line 1 column 21"},
      {R"([true,null,null,null,null,null])", "trailing characters at line 1 column 30"},
      {R"({"ok":true} x)", "trailing characters at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto got = read_response(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().text(), c.text) << c.line;
  }
  // Syntax faults name the position too.
  auto bad = read_response("{\"ok\":tru}");
  ASSERT_FALSE(bad);
  // Only the presence of a position is checked here, not the wording before it.
  EXPECT_NE(bad.error().text().find(" at line 1 column "), std::string::npos) << bad.error().text();
}

// A listening Unix socket served by a thread: each accepted connection gets `serve(fd)`.
class SocketServer {
 public:
  // Binding and listening happen here, before any thread runs, so a client that connects early
  // waits in the queue instead of being refused. The checks are EXPECT because gtest's ASSERT
  // returns from the function, which a constructor does not allow.
  SocketServer(std::filesystem::path path, int backlog = 16) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~SocketServer() {
    // The thread may still be in `accept` on this descriptor, so it has to end before the
    // descriptor is closed.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int fd() const { return fd_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Serves `count` connections on a thread.
  void serve(int count, std::function<void(int)> handler) {
    // The thread ends after `count` connections, and joining waits for that. A test must therefore
    // make as many connections as it announces, or the join blocks.
    thread_ = std::thread([this, count, handler = std::move(handler)] {
      for (int i = 0; i < count; ++i) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        handler(client);
        ::close(client);
      }
    });
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::thread thread_;
};

// Reads byte by byte so that nothing after the line feed is consumed. The line feed is kept in the
// result; at the end of the input, whatever has arrived so far is returned.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void write_all(int fd, std::string_view bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }

struct PipeTest : ::testing::Test {
  testing::TempDir dir;
  // Initialised from `dir`, so it has to stay below it.
  std::filesystem::path path = dir.path() / "orlune.sock";
  rt::ManualClock clock;
  asio::io_context io;

  Result<Response> call(const Request& request) {
    return run(io, pipe_request(path, clock, request));
  }
};

TEST_F(PipeTest, WritesOneCompactLineAndReadsOneBack) {
  SocketServer server(path);
  std::vector<std::string> seen;
  server.serve(2, [&](int fd) {
    seen.push_back(read_line(fd));
    // The handler picks its reply by how many lines it has seen: the first ends in CR LF and the
    // second in LF alone, and both must be understood.
    write_all(fd, seen.size() == 1 ? "{\"ok\":true,\"state\":\"up\"}\r\n"
                                   : "{\"ok\":false,\"error\":\"profile: no relay\"}\n");
  });

  auto status = call(STATUS_REQUEST);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, (Response{.ok = true, .state = "up"}));

  // The profile travels escaped inside one JSON string; the request stays one line.
  auto connect = call(Request{
      Request::Connect{"relay=https://r\nq=\"x\\y\"\t\x01\n", {"10.0.0.0/8", "2a00::/29"}}});
  // A reply with ok=false is still a successful exchange: the result holds a Response with its
  // error text, not an Error.
  ASSERT_TRUE(connect) << connect.error().text();
  EXPECT_EQ(*connect, (Response{.ok = false, .error = "profile: no relay"}));
  // Joining makes the server thread's writes to `seen` visible here and ends its use of the
  // vector.
  server.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "{\"cmd\":\"status\"}\n");
  EXPECT_EQ(seen[1],
            "{\"cmd\":\"connect\",\"profile\":\"relay=https://r\\nq=\\\"x\\\\y\\\"\\t\\u0001\\n\","
            "\"exclude\":[\"10.0.0.0/8\",\"2a00::/29\"]}\n");
}

TEST_F(PipeTest, FixedRequestsHaveTheirExactBytes) {
  SocketServer server(path);
  std::vector<std::string> seen;
  server.serve(3, [&](int fd) {
    seen.push_back(read_line(fd));
    // A reply at the end of the input without a line feed still counts.
    write_all(fd, "{\"ok\":true}");
  });
  // Three requests on three connections, matching the count given to `serve`.
  for (const Request* r : {&DISCONNECT_REQUEST, &STATUS_REQUEST, &LOGS_REQUEST}) {
    auto reply = call(*r);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(reply->ok);
  }
  server.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"cmd\":\"disconnect\"}\n", "{\"cmd\":\"status\"}\n",
                                            "{\"cmd\":\"logs\"}\n"}));
}

TEST_F(PipeTest, FailuresAndTheirTexts) {
  // No service: the open fails at once.
  auto missing = call(STATUS_REQUEST);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  // A missing socket is not treated as a busy one: no retry is left waiting on the clock.
  EXPECT_EQ(clock.pending_timers(), 0u);

  SocketServer server(path);
  int round = 0;
  // Round 1 reads the request and closes without replying, round 2 sends a byte that is not valid
  // UTF-8, and round 3 sends sound JSON whose "ok" is a number.
  server.serve(3, [&](int fd) {
    read_line(fd);
    ++round;
    if (round == 2) write_all(fd, "{\"ok\":true,\"state\":\"\xff\"}\n");
    if (round == 3) write_all(fd, "{\"ok\":1}\n");
  });
  auto closed = call(STATUS_REQUEST);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "the service closed");
  auto not_utf8 = call(STATUS_REQUEST);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text(), "stream did not contain valid UTF-8");
  auto bad = call(STATUS_REQUEST);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid type: integer `1`, expected a boolean at line 1 column 7");
}

TEST_F(PipeTest, ABusySocketIsTriedAgainEvery50Milliseconds) {
  // Backlog 0 holds one waiting connection; the next connect finds the socket busy.
  SocketServer server(path, 0);
  // A Unix connect succeeds once it is queued, before anyone accepts it, so this client takes up
  // the only place. It is non-blocking so that a full queue would fail the test rather than hang
  // it.
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  std::optional<Result<Response>> result;
  // Spawned by hand instead of through `call`, because the request cannot finish until the test
  // has moved the clock and emptied the queue.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await pipe_request(path, clock, STATUS_REQUEST));
      },
      asio::detached);
  rt::run_until_idle(io);
  EXPECT_EQ(clock.pending_timers(), 1u);
  // Four retry intervals pass with the queue still full. The request neither fails nor gives up,
  // and exactly one retry is pending.
  rt::advance_and_run(io, clock, std::chrono::milliseconds(200));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(clock.pending_timers(), 1u);

  // The queue drains: the waiting filler is taken, and the next attempt gets through.
  ::close(::accept(server.fd(), nullptr, nullptr));
  ::close(filler);
  // Started only after the filler was accepted above; otherwise the thread's single `accept` could
  // take the filler instead of the request.
  server.serve(1, [](int fd) {
    read_line(fd);
    write_all(fd, "{\"ok\":true,\"state\":\"connecting\"}\n");
  });
  rt::advance_and_run(io, clock, PIPE_BUSY_RETRY);
  // The reply comes from another thread in real time, so after the clock has released the retry
  // the context must keep running until the result is there.
  io.restart();
  while (!result) io.run_one();
  ASSERT_TRUE(*result) << (*result).error().text();
  EXPECT_EQ((*result)->state, "connecting");
}

}  // namespace
}  // namespace zq::app
