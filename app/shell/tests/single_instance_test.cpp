/*
 * Runs SingleInstance against real folders and Unix sockets in temporary directories. A claim
 * yields either a primary with a listening socket or a secondary that passes its arguments and
 * working folder to the primary. The tests cover that exchange end to end, the cases where a claim
 * or hand-off fails, and the primary's reading of connections step by step through a raw client.
 * The last test checks the message encoding and the choice of folder without any socket.
 */
#include "app/shell/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/tests/fakes.hpp"

namespace zq::app {
namespace {

TEST(SingleInstance, ASecondLaunchHandsOverToTheFirst) {
  testing::TempDir temp;
  const auto dir = temp.path() / "run";
  auto first = SingleInstance::claim(dir);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE((*first)->primary());
  EXPECT_GE((*first)->listen_fd(), 0);
  // The test does not create the folder, so its owner-only mode comes from claim(). The mask drops
  // the file type bits that stat also reports.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Losing the claim is not an error: the result holds an instance that is not primary and has no
  // descriptor to listen on.
  auto second = SingleInstance::claim(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->primary());
  EXPECT_EQ((*second)->listen_fd(), -1);

  const HandOff sent{{"/usr/bin/orlune", "--autostart", "ünïcode arg"}, "/home/user"};
  std::optional<HandOff> received;
  // Accepting runs on its own thread so that both ends can act at once. The poll is limited to
  // five seconds; if nobody connects, `received` stays empty and the later assertion reports it.
  std::thread primary([&] {
    pollfd p{(*first)->listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) received = (*first)->accept_hand_off();
  });
  const auto handed = (*second)->hand_over(sent);
  // Join before any fatal assertion: leaving the test with a joinable thread would end the
  // process. The join also makes the thread's write to `received` visible here.
  primary.join();
  EXPECT_TRUE(handed) << handed.error().text();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, sent);

  // Once the first instance is gone, the next launch is the first.
  first->reset();
  // `second` is still alive at this point, so this also shows that a secondary does not hold the
  // claim.
  auto third = SingleInstance::claim(dir);
  ASSERT_TRUE(third);
  EXPECT_TRUE((*third)->primary());
}

TEST(SingleInstance, NoRunningInstanceOrAForeignFolderFails) {
  testing::TempDir temp;
  const auto dir = temp.path() / "run";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The lock is held (by this process) but nobody listens: the hand-off gives up.
  auto first = SingleInstance::claim(dir);
  ASSERT_TRUE(first);
  (*first)->release();
  // `first` still exists, but release() has already given up its claim, so the same process can
  // claim the folder again.
  auto holder = SingleInstance::claim(dir);
  ASSERT_TRUE(holder && (*holder)->primary());
  ::unlink((dir / INSTANCE_SOCKET_FILE).c_str());
  // With the socket file gone the claim still comes out as secondary, so the role depends on the
  // lock and not on the socket.
  auto second = SingleInstance::claim(dir);
  ASSERT_TRUE(second && !(*second)->primary());
  EXPECT_FALSE((*second)->hand_over({{"orlune"}, "/"}, std::chrono::milliseconds(100)));

  // A folder others may enter is not used.
  const auto open_dir = temp.path() / "open";
  // mkdir applies the umask, so under 077 the folder would come out as 0700. The chmod that
  // follows sets exactly 0755.
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ::chmod(open_dir.c_str(), 0755);
  auto refused = SingleInstance::claim(open_dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "instance folder: not private to this user");
}

// A client of the instance's socket that writes what the test says, when it says.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& dir) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address matters: std::string::copy writes no terminator, and copying at most one
    // byte less than the array leaves a zero at the end.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (dir / INSTANCE_SOCKET_FILE).string().copy(address.sun_path, sizeof address.sun_path - 1);
    // The result is stored for the test to check, because gtest's fatal assertions cannot be used
    // in a constructor.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // A failed assertion here returns from send() only; the calling test goes on.
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Closes just the sending side, so the reader sees the end of the stream while this client could
  // still receive.
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // Never waits: no data yet, a closed peer and an error all give an empty string.
  std::string answer() {
    char buffer[16];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(SingleInstance, HandOffConnectionsAreReadWithoutWaiting) {
  testing::TempDir temp;
  const auto dir = temp.path() / "run";
  auto instance = SingleInstance::claim(dir);
  ASSERT_TRUE(instance && (*instance)->primary());
  using Step = HandOffConnection::Step;

  // Nobody waiting: nothing, at once.
  EXPECT_EQ((*instance)->accept_connection(), nullptr);

  // A silent client holds up nothing; its line may come in pieces.
  RawClient silent(dir);
  RawClient slow(dir);
  ASSERT_TRUE(silent.connected() && slow.connected());
  // Connections are accepted in the order they were made, so `first` belongs to `silent` and
  // `second` to `slow`.
  auto first = (*instance)->accept_connection();
  auto second = (*instance)->accept_connection();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->read_available(), Step::NeedMore);
  // The newline ends the message and is not part of what encode_hand_off returns.
  const std::string line = encode_hand_off({{"orlune"}, "/home/u"}) + "\n";
  slow.send(line.substr(0, 5));
  EXPECT_EQ(second->read_available(), Step::NeedMore);
  // The five bytes read earlier must have been kept by the connection, or the rest alone would not
  // decode.
  slow.send(line.substr(5));
  EXPECT_EQ(second->read_available(), Step::Done);
  EXPECT_EQ(second->hand_off(), (HandOff{{"orlune"}, "/home/u"}));
  // answer() does not wait, so the reply must already have been written when read_available()
  // returned Done.
  EXPECT_EQ(slow.answer(), "ok\n");
  EXPECT_EQ(first->read_available(), Step::NeedMore);

  // A client that leaves, one that sends something else and one that never ends its line.
  silent.close_write();
  // The end of the stream before a newline is a failure, not a reason to keep waiting.
  EXPECT_EQ(first->read_available(), Step::Failed);
  RawClient wrong(dir);
  RawClient endless(dir);
  auto third = (*instance)->accept_connection();
  auto fourth = (*instance)->accept_connection();
  ASSERT_TRUE(third && fourth);
  // This line is complete but lacks the fields of a hand-off, so it fails and the client gets no
  // "ok".
  wrong.send("{}\n");
  EXPECT_EQ(third->read_available(), Step::Failed);
  EXPECT_EQ(wrong.answer(), "");
  const std::string chunk(16 * 1024, 'x');
  Step step = Step::NeedMore;
  // The last round starts with `sent` at or below HAND_OFF_MAX and adds 16 KiB, so more than the
  // limit goes out unless the reader fails sooner. Reading after each chunk keeps the socket
  // buffer from filling up.
  for (std::size_t sent = 0; sent <= HAND_OFF_MAX && step == Step::NeedMore; sent += chunk.size()) {
    endless.send(chunk);
    step = fourth->read_available();
  }
  EXPECT_EQ(step, Step::Failed);
}

TEST(SingleInstance, HandOffLinesAndFolders) {
  EXPECT_EQ(decode_hand_off(encode_hand_off({{"a", "b c"}, "/x"})), (HandOff{{"a", "b c"}, "/x"}));
  // In turn: no JSON, no fields, `args` not an array, an argument that is not a string, and a
  // missing `cwd`.
  for (const char* bad :
       {"", "{}", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
    EXPECT_FALSE(decode_hand_off(bad)) << bad;
  }
  const auto env = [](const char* name) -> const char* {
    return std::string_view(name) == "XDG_RUNTIME_DIR" ? "/run/user/1000" : nullptr;
  };
  EXPECT_EQ(instance_dir(env), "/run/user/1000/orlune");
  // A relative runtime folder is not used; the fallback carries the user id in its name to keep
  // users apart.
  const auto relative = [](const char* name) -> const char* {
    return std::string_view(name) == "XDG_RUNTIME_DIR" ? "run" : nullptr;
  };
  EXPECT_EQ(instance_dir(relative).filename(), "orlune-" + std::to_string(::getuid()));
}

}  // namespace
}  // namespace zq::app
