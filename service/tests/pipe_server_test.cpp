#include "service/pipe_server.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "service/tests/test_support.hpp"

namespace zq::win {
namespace {

using test::Client;

// A server on a socket in a temporary folder, with a handler that records what it executes.
class PipeServerTest : public ::testing::Test {
 protected:
  ~PipeServerTest() override { stop(); }

  void start(RequestHandler handler = {}) {
    settings_.socket_path = dir_ / "orlune.sock";
    settings_.group = "";
    if (!handler) {
      handler = [this](const Request& request) {
        std::lock_guard lock(mutex_);
        executed_.push_back(request);
        if (std::holds_alternative<Request::Status>(request.cmd))
          return Response{.ok = true, .state = "disconnected"};
        return Response{.ok = true};
      };
    }
    server_ = asio::co_spawn(runtime_.make_strand(), pipe_server(settings_, handler, runtime_),
                             asio::use_future);
    ASSERT_TRUE(test::wait_for_server(settings_.socket_path));
  }

  void stop() { runtime_.shutdown(); }

  // A second server, on `settings`, that answers every request as "disconnected".
  std::future<Status> start_disconnected(const PipeSettings& settings) {
    return asio::co_spawn(
        runtime_.make_strand(),
        pipe_server(
            settings, [](const Request&) { return Response{.ok = true, .state = "disconnected"}; },
            runtime_),
        asio::use_future);
  }

  std::vector<Request> executed() {
    std::lock_guard lock(mutex_);
    return executed_;
  }

  test::TempDir dir_;
  PipeSettings settings_;
  rt::RunTime runtime_{{.name = "pipe-test", .threads = 2, .blocking_threads = 2}};
  std::future<Status> server_;
  std::mutex mutex_;
  std::vector<Request> executed_;
};

TEST_F(PipeServerTest, AnswersEveryLineInOrderOnOneConnection) {
  start();
  Client client(settings_.socket_path);
  ASSERT_TRUE(client.connected());
  // Written together: a status ended by "\r\n", a bad command word, a status ended by "\n", a
  // disconnect that carries a stray member, and a last line without "\n".
  ASSERT_TRUE(
      client.write("{\"cmd\":\"status\"}\r\n{\"cmd\":\"Status\"}\n{\"cmd\":\"status\"}\n"
                   "{\"cmd\":\"disconnect\",\"profile\":\"x\"}\n\n{\"cmd\":\"logs\"}"));
  client.close_write();
  EXPECT_EQ(
      client.read_all(),
      "{\"ok\":true,\"state\":\"disconnected\"}\n"
      "{\"ok\":false,\"error\":\"bad request: unknown variant `Status`, expected one of `connect`, "
      "`disconnect`, `status`, `logs` at line 1 column 15\"}\n"
      "{\"ok\":true,\"state\":\"disconnected\"}\n"
      "{\"ok\":true}\n"
      "{\"ok\":false,\"error\":\"bad request: syntax error while parsing value - unexpected end of "
      "input; "
      "expected '[', '{', or a literal at line 1 column 0\"}\n"
      "{\"ok\":true}\n");
  const std::vector<Request> expected = {
      {Request::Status{}}, {Request::Status{}}, {Request::Disconnect{}}, {Request::Logs{}}};
  EXPECT_EQ(executed(), expected);
}

TEST_F(PipeServerTest, CarriesALargeConnectRequest) {
  start();
  Request::Connect connect{std::string(30000, 'p'), {}};
  for (int i = 0; i < 11000; ++i)
    connect.exclude.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
  const std::string line = serialize_request({connect});
  ASSERT_GT(line.size(), 200000u);

  Client client(settings_.socket_path);
  EXPECT_EQ(client.exchange(line), "{\"ok\":true}");
  ASSERT_EQ(executed().size(), 1u);
  EXPECT_EQ(std::get<Request::Connect>(executed()[0].cmd), connect);
}

TEST_F(PipeServerTest, ClosesConnectionsThatBreakTheFraming) {
  start();
  {
    // A line over the limit is refused before it ends; the lines after it are served.
    Client client(settings_.socket_path);
    client.write(std::string(MAX_REQUEST_LINE + 100, 'a'));
    EXPECT_EQ(client.read_line(),
              "{\"ok\":false,\"error\":\"bad request: line longer than 1048576 bytes\"}");
    client.write(std::string(3 * MAX_REQUEST_LINE, 'a') + "\n{\"cmd\":\"status\"}\n");
    EXPECT_EQ(client.read_line(), "{\"ok\":true,\"state\":\"disconnected\"}");
  }
  {
    // A line that is not UTF-8 closes the connection without a reply.
    Client client(settings_.socket_path);
    client.write("{\"cmd\":\"status\"}\n{\"cmd\":\"st\xff\"}\n{\"cmd\":\"status\"}\n");
    EXPECT_EQ(client.read_line(), "{\"ok\":true,\"state\":\"disconnected\"}");
    EXPECT_EQ(client.read_line(), std::nullopt);
  }
  // Neither affected the server.
  Client client(settings_.socket_path);
  EXPECT_EQ(client.exchange("{\"cmd\":\"status\"}"), "{\"ok\":true,\"state\":\"disconnected\"}");
}

TEST_F(PipeServerTest, ExecutesARequestWhoseClientLeftAndReportsAFailedTask) {
  std::promise<void> executed;
  start([&](const Request& request) -> Response {
    if (std::holds_alternative<Request::Logs>(request.cmd)) throw std::runtime_error("boom");
    executed.set_value();
    return Response{.ok = true};
  });
  {
    Client client(settings_.socket_path);
    client.write("{\"cmd\":\"disconnect\"}\n");
  }
  EXPECT_EQ(executed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  Client client(settings_.socket_path);
  EXPECT_EQ(client.exchange("{\"cmd\":\"logs\"}"),
            "{\"ok\":false,\"error\":\"request task failed: boom\"}");
}

TEST_F(PipeServerTest, RefusesASecondServerAndReplacesAStaleSocket) {
  // A socket file left behind by a killed service does not stop the next one.
  settings_.socket_path = dir_ / "orlune.sock";
  {
    Client stale(settings_.socket_path);  // nothing there yet
    EXPECT_FALSE(stale.connected());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  settings_.socket_path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  start();
  struct stat info {};
  ASSERT_EQ(::stat(settings_.socket_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  auto second = asio::co_spawn(runtime_.make_strand(),
                               pipe_server(
                                   settings_, [](const Request&) { return Response{}; }, runtime_),
                               asio::use_future);
  const Status status = second.get();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), fmt::format("control pipe {}: another service is running",
                                               settings_.socket_path.string()));
  // The running server still owns its socket.
  Client client(settings_.socket_path);
  EXPECT_EQ(client.exchange("{\"cmd\":\"status\"}"), "{\"ok\":true,\"state\":\"disconnected\"}");
}

TEST_F(PipeServerTest, OneUserCannotHoldEveryPlace) {
  settings_.max_clients_per_user = 2;
  start();
  const std::string status = "{\"cmd\":\"status\"}";
  const std::string answer = "{\"ok\":true,\"state\":\"disconnected\"}";
  // A served client; a closed one keeps its place for the moment the server needs to notice.
  auto served = [&] {
    for (int i = 0; i < 100; ++i) {
      auto client = std::make_unique<Client>(settings_.socket_path);
      if (client->exchange(status) == answer) return client;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unique_ptr<Client>();
  };
  auto first = served();
  auto second = served();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Client(settings_.socket_path).exchange(status), std::nullopt);  // closed unanswered
  first.reset();
  EXPECT_TRUE(served());  // the place comes back once its connection has ended
}

TEST_F(PipeServerTest, AFullServerLetsNewClientsWaitForAPlace) {
  settings_.max_clients = 2;
  start();
  const std::string status = "{\"cmd\":\"status\"}";
  const std::string answer = "{\"ok\":true,\"state\":\"disconnected\"}";
  auto first = std::make_unique<Client>(settings_.socket_path);
  Client second(settings_.socket_path);
  ASSERT_EQ(first->exchange(status), answer);
  ASSERT_EQ(second.exchange(status), answer);

  Client waiting(settings_.socket_path);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.write(status + "\n"));
  EXPECT_FALSE(waiting.answers_within(std::chrono::milliseconds(300)));
  first.reset();
  EXPECT_EQ(waiting.read_line(), answer);
}

TEST_F(PipeServerTest, ClosesConnectionsThatKeepALineOrAReplyWaiting) {
  settings_.idle_timeout = std::chrono::milliseconds(200);
  start();
  Client silent(settings_.socket_path);
  Client trickling(settings_.socket_path);
  // A byte every 30 ms never makes a line within the time: the server closes the connection.
  for (char c : std::string("{\"cmd\":\"status\"")) {
    if (!trickling.write(std::string(1, c))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(silent.read_line(), std::nullopt);
  EXPECT_EQ(trickling.read_line(), std::nullopt);
  // A client that asks at once is served; the time starts again after each reply.
  Client client(settings_.socket_path);
  EXPECT_EQ(client.exchange("{\"cmd\":\"status\"}"), "{\"ok\":true,\"state\":\"disconnected\"}");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client.exchange("{\"cmd\":\"status\"}"), "{\"ok\":true,\"state\":\"disconnected\"}");
  EXPECT_TRUE(executed().size() == 2u);
}

TEST_F(PipeServerTest, RefusesAFolderThatOthersOwnOrMayWrite) {
  const auto folder = dir_ / "run";
  settings_.socket_path = folder / "orlune.sock";
  auto open_result = [&] {
    asio::io_context io;
    auto opened = PipeListener::open(io.get_executor(), settings_);
    return opened ? std::string("opened") : opened.error().text();
  };
  const std::string refused = fmt::format(
      "control pipe folder {}: must be a folder of root that others cannot write", folder.string());

  EXPECT_EQ(open_result(), "opened");  // created 0755
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  for (mode_t mode : {0775, 0757, 01777}) {
    ::chmod(folder.c_str(), mode);
    EXPECT_EQ(open_result(), refused) << std::oct << mode;
  }
  ::chmod(folder.c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(open_result(), refused);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }
  // A link in the folder's place is not followed.
  std::filesystem::rename(folder, dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", folder);
  EXPECT_EQ(open_result(), refused);
}

TEST(PipeAccess, AdmitsRootTheServiceAndTheGroupOnly) {
  const PipeAccess access{.service_uid = 990, .group = 995};
  struct Case {
    PeerCredentials peer;
    bool allowed;
  };
  const Case cases[] = {
      {{.pid = 1, .uid = 0, .gid = 0, .groups = {}}, true},
      {{.pid = 1, .uid = 990, .gid = 990, .groups = {}}, true},
      {{.pid = 1, .uid = 1000, .gid = 995, .groups = {}}, true},
      {{.pid = 1, .uid = 1000, .gid = 1000, .groups = {27, 995}}, true},
      {{.pid = 1, .uid = 1000, .gid = 1000, .groups = {27, 100}}, false},
      {{.pid = 1, .uid = 65534, .gid = 65534, .groups = {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_allowed(c.peer, access), c.allowed) << c.peer.uid;
  // Without a group only root and the service's own user get in.
  EXPECT_FALSE(peer_allowed({.pid = 1, .uid = 1000, .gid = 995, .groups = {995}},
                            {.service_uid = 990, .group = {}}));
}

TEST(PipeAccess, AdmitsUsersWithAnActiveLocalSessionBesidesTheGroup) {
  std::vector<uid_t> asked;
  // Only uid 1000 sits at the machine.
  const PipeAccess access{.service_uid = 990, .group = 995, .sessions = [&](uid_t uid) {
                            asked.push_back(uid);
                            return uid == 1000;
                          }};
  struct Case {
    PeerCredentials peer;
    bool allowed;
  };
  const Case cases[] = {
      {{.pid = 1, .uid = 1000, .gid = 1000, .groups = {27}}, true},
      {{.pid = 1, .uid = 1001, .gid = 1001, .groups = {27}}, false},
      {{.pid = 1, .uid = 1001, .gid = 1001, .groups = {995}}, true},  // the group still counts
      {{.pid = 1, .uid = 0, .gid = 0, .groups = {}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_allowed(c.peer, access), c.allowed) << c.peer.uid;
  // Only users that no other rule admits cost a query.
  EXPECT_EQ(asked, (std::vector<uid_t>{1000, 1001}));
  // Without a session manager (no query) the group rule stands alone.
  EXPECT_FALSE(peer_allowed({.pid = 1, .uid = 1000, .gid = 1000, .groups = {}},
                            {.service_uid = 990, .group = 995}));
}

// Connects from a thread that runs as `uid`/`gid` and sends a status request; the reply line, or
// "refused: <errno>" or "closed". A thread, not a forked child: a child of this many-threaded
// process could inherit a lock another thread held and wait on it for ever. The raw system calls
// change the calling thread's credentials only (the C library's wrappers would change them all).
std::string status_as(const std::filesystem::path& socket, uid_t uid, gid_t gid) {
  std::string result;
  std::thread([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      result = "setuid failed";
      return;
    }
    Client client(socket);
    if (!client.connected()) {
      result = "refused: " + std::to_string(client.error());
    } else {
      result = client.exchange("{\"cmd\":\"status\"}").value_or("closed");
    }
  }).join();
  return result;
}

TEST_F(PipeServerTest, LetsOnlyTheGroupConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  // A group of the system that the test users are not in stands for "orlune".
  group* entry = ::getgrnam("daemon");
  if (!entry) GTEST_SKIP() << "no group daemon";
  const gid_t pipe_group = entry->gr_gid;

  ::chmod(dir_.path().c_str(), 0755);  // let other users reach the socket
  PipeSettings settings{.socket_path = dir_ / "group.sock", .group = "daemon"};
  auto server = start_disconnected(settings);
  ASSERT_TRUE(test::wait_for_server(settings.socket_path));
  struct stat info {};
  ASSERT_EQ(::stat(settings.socket_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, pipe_group);
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  EXPECT_EQ(status_as(settings.socket_path, 65534, 65534), "refused: " + std::to_string(EACCES));
  EXPECT_EQ(status_as(settings.socket_path, 65534, pipe_group),
            "{\"ok\":true,\"state\":\"disconnected\"}");
  EXPECT_EQ(status_as(settings.socket_path, 0, 0), "{\"ok\":true,\"state\":\"disconnected\"}");
  // With the file opened up by mistake the credential check still turns the stranger away.
  ::chmod(settings.socket_path.c_str(), 0666);
  EXPECT_EQ(status_as(settings.socket_path, 65534, 65534), "closed");
}

TEST_F(PipeServerTest, LetsUsersWithALocalSessionReachTheCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ::chmod(dir_.path().c_str(), 0755);
  // uid 65533 sits at the machine; 65534 does not; neither is in the group.
  PipeSettings settings{.socket_path = dir_ / "session.sock",
                        .group = "daemon",
                        .sessions = [](uid_t uid) { return uid == 65533; }};
  auto server = start_disconnected(settings);
  ASSERT_TRUE(test::wait_for_server(settings.socket_path));
  struct stat info {};
  ASSERT_EQ(::stat(settings.socket_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_EQ(status_as(settings.socket_path, 65533, 65533),
            "{\"ok\":true,\"state\":\"disconnected\"}");
  EXPECT_EQ(status_as(settings.socket_path, 65534, 65534), "closed");
}

}  // namespace
}  // namespace zq::win
