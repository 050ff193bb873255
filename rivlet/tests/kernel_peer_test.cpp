// The stack behind a real TUN device in a network namespace, with the kernel's own TCP and UDP
// (curl, socat, Python) as the applications. Needs root; skips elsewhere.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rivlet/stack.hpp"
#include "rivlet/tests/support/netns.hpp"
#include "rivlet/tests/support/peer.hpp"
#include "runtime/clock.hpp"

namespace rivlet {
namespace {

namespace asio = boost::asio;
using test::view;

constexpr std::size_t HTTP_BODY = 2 * 1024 * 1024;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
  return s;
}

constexpr auto LATE_ANSWER_DELAY = std::chrono::seconds(5);

// What the engine's shut-downs on port 11 ended with: "ok" or the error's text.
struct ShutdownJournal {
  std::mutex mu;
  std::vector<std::string> outcomes;  // guarded by mu

  void add(const zq::Status& s) {
    std::lock_guard lk(mu);
    outcomes.push_back(s ? "ok" : s.error().text());
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(outcomes, {});
  }
};

// Writes until the application's window stays closed for a while.
asio::awaitable<void> fill_window(StackTcpStream& s) {
  const std::string chunk = pattern(1000);
  for (;;) {
    auto written = co_await zq::rt::with_timeout(
        zq::rt::SystemClock::instance(), std::chrono::milliseconds(300), s.write_all(view(chunk)));
    if (!written || !*written) co_return;
  }
}

// The engine of these tests: TCP port 7 echoes until the application ends its side, port 80
// answers one HTTP request with HTTP_BODY bytes, port 8 answers "late answer" LATE_ANSWER_DELAY
// after the application has ended its side, port 10 writes until the application's window
// closes and then ends its side, port 11 answers "bye" and ends its side, noting how that ended;
// UDP port 7 echoes, UDP port 9 answers "big N" with one datagram of N bytes.
asio::awaitable<void> serve_tcp(StackTcpStream s, std::shared_ptr<ShutdownJournal> journal) {
  std::vector<std::uint8_t> buf(16384);
  if (s.key().dst.port == 11) {
    if (!co_await s.write_all(view("bye"))) co_return;
    journal->add(co_await s.shutdown());
    co_return;
  }
  if (s.key().dst.port == 8) {
    for (;;) {
      auto r = co_await s.read(buf);
      if (!r) co_return;
      if (*r == 0) break;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, LATE_ANSWER_DELAY);
    co_await timer.async_wait(asio::use_awaitable);
    if (!co_await s.write_all(view("late answer"))) co_return;
  } else if (s.key().dst.port == 10) {
    co_await fill_window(s);
  } else if (s.key().dst.port == 80) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await s.read(buf);
      if (!r || *r == 0) co_return;
      request.append(buf.begin(), buf.begin() + *r);
    }
    const std::string body = pattern(HTTP_BODY);
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    if (!co_await s.write_all(view(head))) co_return;
    if (!co_await s.write_all(view(body))) co_return;
  } else {
    for (;;) {
      auto r = co_await s.read(buf);
      if (!r || *r == 0) break;
      if (!co_await s.write_all(zq::ByteView(buf).first(*r))) co_return;
    }
  }
  (void)co_await s.shutdown();
}

asio::awaitable<void> serve_udp(StackUdpStream s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto r = co_await s.read(buf);
    if (!r || *r == 0) co_return;  // as the engine does: nothing more to relay
    const std::string got(buf.begin(), buf.begin() + *r);
    if (s.key().dst.port == 9 && got.rfind("big ", 0) == 0) {
      const std::string big = pattern(std::stoul(got.substr(4)));
      if (!co_await s.write(view(big))) co_return;
    } else if (!co_await s.write(zq::ByteView(buf).first(*r))) {
      co_return;
    }
  }
}

asio::awaitable<void> serve(NetStack& stack, std::shared_ptr<ShutdownJournal> journal) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await stack.accept();
    if (!next) co_return;
    if (auto* t = std::get_if<StackTcpStream>(&*next)) {
      // On a strand of its own: a flow's waits for the first of two things need one.
      asio::co_spawn(asio::make_strand(ex), serve_tcp(std::move(*t), journal), asio::detached);
    } else if (auto* u = std::get_if<StackUdpStream>(&*next)) {
      asio::co_spawn(ex, serve_udp(std::move(*u)), asio::detached);
    }
  }
}

class KernelPeerTest : public ::testing::Test {
 public:
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<test::NetNamespace> ns;
  std::shared_ptr<test::TunDevice> tun;
  std::optional<NetStack> stack;
  std::vector<std::thread> threads;
  std::string dir;
  bool refuse_ipv6 = true;
  std::shared_ptr<const TcpConfig> tcp = std::make_shared<TcpConfig>();
  std::shared_ptr<ShutdownJournal> journal = std::make_shared<ShutdownJournal>();

  void SetUp() override {
    if (auto why = test::kernel_tests_unavailable()) GTEST_SKIP() << *why;
    ns = std::make_unique<test::NetNamespace>();
    if (!ns->ok()) GTEST_SKIP() << "cannot create a network namespace";
    tun = std::make_shared<test::TunDevice>(ctx, *ns, "10.77.0.2/24", "fd77::2/64");
    ASSERT_TRUE(tun->ok()) << tun->error();
    NetStackConfig cfg;
    cfg.refuse_ipv6 = refuse_ipv6;
    cfg.tcp_config = tcp;
    stack.emplace(ctx.get_executor(), cfg, tun);
    asio::co_spawn(ctx, serve(*stack, journal), asio::detached);
    work.emplace(ctx.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    dir = fmt::format("/tmp/rvt-{}-{}", ::getpid(), reinterpret_cast<std::uintptr_t>(this));
    test::run_command("mkdir -p " + dir);
  }

  void TearDown() override {
    if (tun) tun->close();
    work.reset();
    // Flows end once the stack sees the end of its input; give them a moment, then stop.
    for (int i = 0; i < 50 && !ctx.stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.stop();
    for (auto& t : threads) t.join();
    if (!dir.empty()) test::run_command("rm -rf " + dir);
  }

  std::string write_file(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(KernelPeerTest, CurlDownloadsThroughTheStack) {
  const std::string out = dir + "/body";
  auto r = ns->exec("curl -s -S --max-time 20 -o " + out + " http://10.77.0.1/");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string got = read_file(out);
  EXPECT_EQ(got.size(), HTTP_BODY);
  EXPECT_TRUE(got == pattern(HTTP_BODY));
}

// socat shuts its sending side down at the end of its input and waits for the rest of the
// answer: the half-closed connection must still carry every echoed byte.
TEST_F(KernelPeerTest, SocatEchoesEverythingAfterItsHalfClose) {
  std::mt19937 rng(5);
  std::string data(1 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string in = write_file("in", data), out = dir + "/out";
  auto r = ns->exec("socat -t 10 -T 20 - TCP:10.77.0.1:7 < " + in + " > " + out);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string got = read_file(out);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // The SYN|ACK's MSS option lets the kernel send full segments instead of 536-byte ones.
  EXPECT_GT(tun->largest_tcp_payload(), 536u);
}

// The client's last data goes out with its FIN (FIN|PSH|ACK): nothing may stall or go missing.
TEST_F(KernelPeerTest, PythonClientSendingItsLastDataWithFinGetsEverythingBack) {
  const std::string script = write_file("client.py", R"(
import socket, sys
total = 0
for size in (1, 1000, 70000, 300001):
    data = bytes((i * 7 + size) % 251 for i in range(size))
    s = socket.create_connection(("10.77.0.1", 7), timeout=10)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    if got != data:
        print("mismatch", size, len(got)); sys.exit(1)
    total += len(got)
print("ok", total)
)");
  auto r = ns->exec("python3 " + script, 40);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ok 371002\n");
}

// A client that has ended its side and waits for the answer with TCP keep-alive on: its probes
// must be answered while the connection is closing, or the kernel gives it up before the
// answer comes.
TEST_F(KernelPeerTest, KeepAlivesOfAHalfClosedClientAreAnswered) {
  const std::string script = write_file("keepalive.py", R"(
import socket
s = socket.create_connection(("10.77.0.1", 8), timeout=15)
s.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, 1)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 1)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, 2)
s.sendall(b"question")
s.shutdown(socket.SHUT_WR)
got = b""
try:
    while True:
        chunk = s.recv(100)
        if not chunk:
            break
        got += chunk
    print(got.decode())
except OSError as e:
    print("error:", e)
)");
  auto r = ns->exec("python3 " + script, 30);
  EXPECT_EQ(r.output, "late answer\n");
}

// A client that does not read for a while closes its window; our FIN, which follows the data,
// must still reach it once it reads, however long that takes.
TEST_F(KernelPeerTest, AClientThatReadsLateStillGetsTheEndOfTheStream) {
  const std::string script = write_file("slow.py", R"(
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(15)
s.connect(("10.77.0.1", 10))
time.sleep(3)
total = 0
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        total += len(chunk)
    print("end of stream", total > 0)
except OSError as e:
    print("error:", e)
)");
  auto r = ns->exec("python3 " + script, 30);
  EXPECT_EQ(r.output, "end of stream True\n");
}

class KernelPeerShortRtoTest : public KernelPeerTest {
 public:
  KernelPeerShortRtoTest() {
    auto quick = std::make_shared<TcpConfig>();
    quick->initial_rto =
        std::chrono::milliseconds(200);  // resends at 0.2, 0.6, 1.4 s; reset at 3 s
    tcp = quick;
  }
};

// A peer whose kernel never sees our FIN (a filter drops it): once the resends are used up the
// connection is reset, the application learns it, and the engine's shut-down does not report a
// clean close.
TEST_F(KernelPeerShortRtoTest, AFinThatIsNeverAcknowledgedEndsInAReset) {
  auto rule = ns->exec("iptables -A INPUT -p tcp --tcp-flags FIN FIN -j DROP");
  if (rule.status != 0) GTEST_SKIP() << "iptables: " << rule.output;
  const std::string script = write_file("fin.py", R"(
import socket
s = socket.create_connection(("10.77.0.1", 11), timeout=8)
got = b""
try:
    while True:
        chunk = s.recv(100)
        if not chunk:
            print("end of stream", got.decode())
            break
        got += chunk
except OSError as e:
    print(got.decode(), "error:", e)
)");
  auto r = ns->exec("python3 " + script, 30);
  EXPECT_EQ(r.output, "bye error: [Errno 104] Connection reset by peer\n");
  EXPECT_EQ(journal->take(), std::vector<std::string>{"connection reset by peer"});
}

TEST_F(KernelPeerTest, UdpEchoesAndSendsALargeDatagramWhole) {
  const std::string script = write_file("udp.py", R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"hello", ("10.77.0.1", 7))
print(s.recvfrom(65535)[0].decode())
s.sendto(b"big 4000", ("10.77.0.1", 9))
data = s.recvfrom(65535)[0]
print(len(data), data[:5].decode())
)");
  auto r = ns->exec("python3 " + script, 20);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "hello\n4000 " + pattern(5) + "\n");
}

// Datagrams larger than the MTU leave the application's kernel as IP fragments: the flow gets
// each one whole, and its echo (fragmented by the stack) reaches the application whole.
constexpr const char* BIG_DATAGRAMS = R"(
import socket, sys
family, host = (socket.AF_INET6, "fd77::1") if sys.argv[1] == "6" else (socket.AF_INET, "10.77.0.1")
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(5)
for size in (8000, 30000, 1400, 65507 if family == socket.AF_INET else 65527):
    data = bytes((i * 7 + size) % 251 for i in range(size))
    s.sendto(data, (host, 7))
    got = s.recvfrom(65535)[0]
    print(size, "ok" if got == data else "mismatch %d" % len(got))
)";

TEST_F(KernelPeerTest, LargeDatagramsReachTheFlowWholeAndComeBack) {
  const std::string script = write_file("big.py", BIG_DATAGRAMS);
  auto r = ns->exec("python3 " + script + " 4", 30);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "8000 ok\n30000 ok\n1400 ok\n65507 ok\n");
}

TEST_F(KernelPeerTest, Ipv6ConnectionIsRefusedAtOnce) {
  const std::string script = write_file("v6.py", R"(
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect(("fd77::1", 80))
    print("connected")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timeout")
)");
  auto r = ns->exec("python3 " + script, 20);
  EXPECT_EQ(r.output, "refused\n");
}

class KernelPeerIpv6Test : public KernelPeerTest {
 public:
  KernelPeerIpv6Test() { refuse_ipv6 = false; }
};

TEST_F(KernelPeerIpv6Test, LargeDatagramsReachTheFlowWholeAndComeBack) {
  const std::string script = write_file("big6.py", BIG_DATAGRAMS);
  auto r = ns->exec("python3 " + script + " 6", 30);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "8000 ok\n30000 ok\n1400 ok\n65527 ok\n");
}

TEST_F(KernelPeerIpv6Test, CurlDownloadsOverIpv6WhenAllowed) {
  const std::string out = dir + "/body6";
  auto r = ns->exec("curl -g -s -S --max-time 20 -o " + out + " http://[fd77::1]/");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string got = read_file(out);
  EXPECT_EQ(got.size(), HTTP_BODY);
  EXPECT_TRUE(got == pattern(HTTP_BODY));
}

}  // namespace
}  // namespace rivlet
