#pragma once
// Shared pieces of the engine's flow and connect tests: an in-memory application connection, a
// client session against the in-process relay peer, and running a context until something holds.

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "control/profile.hpp"
#include "core/flow_stream.hpp"
#include "proto/handshake.hpp"
#include "proto/noise_crypto.hpp"
#include "proto/noise_transport.hpp"
#include "proto/tests/test_hex.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/random.hpp"
#include "tunnel/memory_carrier.hpp"
#include "tunnel/mux_peer.hpp"
#include "tunnel/session.hpp"
#include "tunnel/tests/mux_harness.hpp"

namespace zq::core::testing {

namespace asio = boost::asio;

inline ByteView text_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes pseudo_random(std::size_t n, std::uint64_t seed) {
  rt::FastRng rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.next());
  return out;
}

// Runs handlers until `done` holds; false when `limit` of real time passed first.
inline bool run_until(asio::io_context& ctx, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  if (ctx.stopped()) ctx.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    ctx.run_one_for(std::chrono::milliseconds(5));
    if (ctx.stopped()) ctx.restart();
  }
  return true;
}

using rt::testing::Pending;
using rt::testing::spawn;

// The application's end of a TCP flow, in memory. The test feeds what the application sends
// (`send`, then `end` for its FIN) and reads what reached it (`received`, `shut`).
class FakeTcpStream final : public TcpFlowStream {
 public:
  FakeTcpStream(rivlet::SocketAddress source, rivlet::SocketAddress destination)
      : source_(source), destination_(destination) {
    auto [tx, rx] = rt::make_unbounded_channel<Bytes>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  struct State {
    Bytes received;
    bool shut = false;
    bool released = false;
    std::optional<Error> read_error;
    std::size_t reads = 0;
  };

  // The application sends `bytes` (one read of the flow may take them in pieces).
  void send(ByteView bytes) { (void)tx_.try_send(Bytes(bytes.begin(), bytes.end())); }
  // The application ends its data: reads return 0 once the queue is drained.
  void end() { tx_.close(); }
  // Fails the next read that finds nothing queued.
  void fail_reads(Error e) {
    state_->read_error = std::move(e);
    tx_.close();
  }

  std::shared_ptr<State> state() const { return state_; }

  ~FakeTcpStream() override { state_->released = true; }

  const rivlet::SocketAddress& source() const override { return source_; }
  const rivlet::SocketAddress& destination() const override { return destination_; }

  asio::awaitable<Result<std::size_t>> read(MutableByteView buffer) override {
    ++state_->reads;
    if (pending_.empty()) {
      auto next = co_await rx_.receive();
      if (!next) {
        if (state_->read_error) co_return *state_->read_error;
        co_return std::size_t{0};
      }
      pending_ = std::move(*next);
    }
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write(ByteView data) override {
    if (state_->shut) co_return Error(ErrorKind::BrokenPipe, "TCP connection closed");
    state_->received.insert(state_->received.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<Status> shutdown() override {
    state_->shut = true;
    co_return Status{};
  }

 private:
  rivlet::SocketAddress source_, destination_;
  rt::Sender<Bytes> tx_;
  rt::Receiver<Bytes> rx_;
  Bytes pending_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline rivlet::SocketAddress socket_address(const std::string& ip, std::uint16_t port) {
  return {rivlet::IpAddress::parse(ip), port};
}

using tunnel::testing::make_transport_pair;
using tunnel::testing::TransportPair;

// A client session whose relay end is the in-process peer running `handler` for every stream.
struct SessionPair {
  std::optional<tunnel::MuxPeer> peer;
  tunnel::SessionHandle client;
};

inline SessionPair make_session_pair(const asio::any_io_executor& ex, rt::Clock& clock,
                                     tunnel::MuxPeer::StreamHandler handler = tunnel::echo_stream,
                                     bool keepalive = true) {
  auto keys = make_transport_pair();
  auto [client_end, relay_end] = tunnel::make_memory_carrier_pair();
  SessionPair p;
  p.peer.emplace(ex, clock, std::move(keys.relay), std::move(relay_end), std::move(handler));
  p.client = tunnel::start_session(ex, clock, std::move(keys.client), std::move(client_end),
                                   tunnel::SessionOptions{tunnel::SessionRole::Client, keepalive});
  return p;
}

// A TLS ClientHello in one record whose server_name extension names `name` (RFC 8446 4.1.2).
inline Bytes client_hello(const std::string& name) {
  auto put16 = [](Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  Bytes sni;
  put16(sni, 0);
  put16(sni, name.size() + 5);
  put16(sni, name.size() + 3);
  sni.push_back(0);
  put16(sni, name.size());
  sni.insert(sni.end(), name.begin(), name.end());
  Bytes hello = {0x03, 0x03};
  hello.insert(hello.end(), 32, 0xAA);
  hello.push_back(32);
  hello.insert(hello.end(), 32, 0xBB);
  put16(hello, 4);
  hello.insert(hello.end(), {0x13, 0x01, 0x13, 0x02, 1, 0});
  put16(hello, sni.size() + 200);
  hello.insert(hello.end(), sni.begin(), sni.end());
  // Padding (type 21) to a size that real clients send.
  put16(hello, 21);
  put16(hello, 196);
  hello.insert(hello.end(), 196, 0);
  Bytes record = {22, 3, 1};
  put16(record, hello.size() + 4);
  record.insert(record.end(), {1, 0, static_cast<std::uint8_t>(hello.size() >> 8),
                               static_cast<std::uint8_t>(hello.size())});
  record.insert(record.end(), hello.begin(), hello.end());
  return record;
}

// Relay keys made once per test program, and a client key, as a profile names them.
struct TestKeys {
  std::shared_ptr<const proto::RelayKeys> relay;
  std::string server_pub_hex;
  std::string client_key_hex;
};

inline const TestKeys& test_keys() {
  static const TestKeys keys = [] {
    proto::mlkem768::Seed d, z;
    d[0] = 7;
    z[1] = 9;
    auto kem = proto::mlkem768::generate_key_pair(d, z);
    proto::noise::PrivateKey relay_x;
    for (std::size_t i = 0; i < relay_x.size(); ++i)
      relay_x[i] = static_cast<std::uint8_t>(0x40 + i);
    const auto relay_pub = proto::noise::x25519_public(relay_x);
    TestKeys k;
    k.relay = std::make_shared<const proto::RelayKeys>(proto::RelayKeys{relay_x, kem.decaps_key});
    k.server_pub_hex = proto::test::to_hex(relay_pub) + proto::test::to_hex(kem.encaps_key.bytes());
    k.client_key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    return k;
  }();
  return keys;
}

// A profile of the given lines (relays, direct lines ...) with the test keys.
inline Profile test_profile(const std::string& lines) {
  const auto& keys = test_keys();
  auto parsed = parse_profile(lines + "\nserver_pub=" + keys.server_pub_hex +
                              "\nclient_key=" + keys.client_key_hex + "\n");
  if (!parsed) throw std::runtime_error(parsed.error().text());
  return std::move(*parsed);
}

}  // namespace zq::core::testing
