#pragma once
// The world of a flow task in a test: rules from profile lines, a connect context whose attempts
// at once give a session to the in-process relay peer (which records the targets it is asked
// for), a manual clock for the sniff deadline, and loopback servers for direct flows.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/connect_context.hpp"
#include "core/direct_rules.hpp"
#include "core/link_status.hpp"
#include "core/tests/engine_harness.hpp"
#include "runtime/log.hpp"

namespace zq::core::testing {

using namespace std::chrono_literals;

struct FlowEnv {
  asio::io_context ctx;
  rt::ManualClock clock;
  std::shared_ptr<LinkStatus> link = std::make_shared<LinkStatus>();
  std::shared_ptr<DirectRules> rules;
  std::shared_ptr<ConnectContext> context;
  std::vector<SessionPair> sessions;
  std::vector<proto::Target> targets;  // streams the relay side was asked to open
  tunnel::MuxPeer::StreamHandler handler = tunnel::echo_stream;
  std::size_t attempts = 0;
  log::Capture capture{log::Level::debug};

  explicit FlowEnv(const std::string& lines = "") {
    auto profile =
        std::make_shared<const Profile>(test_profile("relay=https://relay.test/t\n" + lines));
    rules = build_direct_rules(profile->direct, profile->direct_net);
    context = std::make_shared<ConnectContext>(
        profile, nullptr, link, nullptr, ctx.get_executor(), clock,
        [this](ConnectAttempt attempt, std::size_t slot,
               std::shared_ptr<const tunnel::Carrier>) -> asio::awaitable<Result<AttemptWin>> {
          ++attempts;
          if (slot != 0) {
            co_await clock.sleep_for(1h);
            co_return other_error("never");
          }
          auto recording = [this](tunnel::MuxStream s, proto::Target t) {
            targets.push_back(t);
            return handler(std::move(s), std::move(t));
          };
          sessions.push_back(make_session_pair(ctx.get_executor(), clock, recording, false));
          AttemptWin win{std::move(attempt), sessions.back().client, nullptr, slot, "fake"};
          co_return win;
        });
  }

  bool logged(log::Level level, const std::string& text) const {
    return capture.contains(level, text);
  }
  std::size_t session_count() const { return sessions.size(); }
};

// A TCP server on 127.0.0.1 for direct flows: it greets every connection (and, if told, ends
// its sending side at once), then collects what it receives until the client ends.
class LoopbackServer {
 public:
  struct State {
    std::size_t accepted = 0;
    Bytes received;
    bool client_ended = false;
    bool client_reset = false;  // the client's end was a reset, not the end of its data
  };

  LoopbackServer(asio::io_context& ctx, std::string greeting = {}, bool close_first = false)
      : acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ctx, serve(std::move(greeting), close_first), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::shared_ptr<State> state() const { return state_; }

 private:
  asio::awaitable<void> serve(std::string greeting, bool close_first) {
    auto st = state_;
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++st->accepted;
    if (!greeting.empty()) {
      auto [wec, n] = co_await asio::async_write(socket, asio::buffer(greeting),
                                                 asio::as_tuple(asio::use_awaitable));
    }
    if (close_first) socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                      asio::as_tuple(asio::use_awaitable));
      if (rec) {
        st->client_reset = rec == asio::error::connection_reset;
        break;
      }
      st->received.insert(st->received.end(), buffer.begin(),
                          buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    st->client_ended = true;
  }

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zq::core::testing
