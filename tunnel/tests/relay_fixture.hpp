#pragma once
// Test fixture: a run time on background threads, a test authority, relay keys and a test relay
// on loopback, and a way to run a coroutine to completion from the test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/run_time.hpp"
#include "tools/fake_account/test_pki.hpp"
#include "tools/test_relay/test_relay.hpp"
#include "tunnel/stream_carrier.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tunnel_url.hpp"

namespace zq::tunnel::testing {

// Keys and certificates are made once per test program: they are slow-ish and carry no state.
inline const relay::RelayKeyFile& relay_keys() {
  static const relay::RelayKeyFile keys = *relay::make_relay_key_file();
  return keys;
}
inline const fake::TestCertificates& test_pki() {
  static const fake::TestCertificates pki =
      fake::make_test_certificates("localhost", "127.0.0.1,::1");
  return pki;
}

// Runs `task` on a strand of `io` (so that `||` and `&&` inside it stay on one thread at a time);
// its result (or exception) arrives through the future.
template <class T>
std::future<T> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [](std::shared_ptr<std::promise<T>> p,
         boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(promise, std::move(task)),
      boost::asio::detached);
  return future;
}

class RunTime {
 public:
  explicit RunTime(int threads = 2) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { zq::rt::run_worker(io_); });
  }
  ~RunTime() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the run time and waits (at most `limit`) for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = spawn(io_, std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline relay::RelayOptions relay_options() {
  relay::RelayOptions o;
  o.cert_chain_pem = test_pki().chain_pem;
  o.key_pem = test_pki().key_pem;
  o.keys = relay_keys().keys;
  return o;
}

// The carriers' configuration trusting the test authority (the explicit test seam).
inline TlsClientConfig test_tls() { return *build_tls_config_with_roots(test_pki().ca_pem); }

// A carrier configuration for `url` as both carriers complete it.
inline CarrierConfig carrier_config(const std::string& url, rt::Clock* clock = nullptr) {
  auto config = make_carrier_config(url, std::nullopt, test_tls(), std::chrono::seconds(6),
                                    clock ? *clock : rt::SystemClock::instance());
  EXPECT_TRUE(config.has_value());
  return std::move(**config);
}

// Waits (in real time, bounded) until `cond` holds; for events that happen on other threads.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

// Moves `clock` to 1 s before `limit` (expecting `result` still pending), then to `limit`, and
// returns what `result` ended with by then.
template <class T>
T outcome_at_limit(std::future<T>& result, rt::ManualClock& clock, rt::Duration limit) {
  clock.advance(limit - std::chrono::seconds(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no outcome at the limit";
    std::abort();
  }
  return result.get();
}

}  // namespace zq::tunnel::testing
