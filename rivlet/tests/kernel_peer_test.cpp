// The stack behind a real TUN device in a network namespace, with the kernel's own TCP and UDP
// (curl, socat, Python) as the applications. Needs root; skips elsewhere.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rivlet/stack.hpp"
#include "rivlet/tests/support/netns.hpp"
#include "rivlet/tests/support/peer.hpp"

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

// The engine of these tests: TCP port 7 echoes until the application ends its side, port 80
// answers one HTTP request with HTTP_BODY bytes; UDP port 7 echoes, UDP port 9 answers "big N"
// with one datagram of N bytes.
asio::awaitable<void> serve_tcp(StackTcpStream s) {
  std::vector<std::uint8_t> buf(16384);
  if (s.key().dst.port == 80) {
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
  std::vector<std::uint8_t> buf(2000);
  for (;;) {
    auto r = co_await s.read(buf);
    if (!r) co_return;
    const std::string got(buf.begin(), buf.begin() + *r);
    if (s.key().dst.port == 9 && got.rfind("big ", 0) == 0) {
      const std::string big = pattern(std::stoul(got.substr(4)));
      if (!co_await s.write(view(big))) co_return;
    } else if (!co_await s.write(zq::ByteView(buf).first(*r))) {
      co_return;
    }
  }
}

asio::awaitable<void> serve(NetStack& stack) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await stack.accept();
    if (!next) co_return;
    if (auto* t = std::get_if<StackTcpStream>(&*next)) {
      asio::co_spawn(ex, serve_tcp(std::move(*t)), asio::detached);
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

  void SetUp() override {
    if (auto why = test::kernel_tests_unavailable()) GTEST_SKIP() << *why;
    ns = std::make_unique<test::NetNamespace>();
    if (!ns->ok()) GTEST_SKIP() << "cannot create a network namespace";
    tun = std::make_shared<test::TunDevice>(ctx, *ns, "10.77.0.2/24", "fd77::2/64");
    ASSERT_TRUE(tun->ok()) << tun->error();
    NetStackConfig cfg;
    cfg.refuse_ipv6 = refuse_ipv6;
    stack.emplace(ctx.get_executor(), cfg, tun);
    asio::co_spawn(ctx, serve(*stack), asio::detached);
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
