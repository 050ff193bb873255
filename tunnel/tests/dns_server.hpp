#pragma once
// A name server for tests on 127.0.0.1, on a thread of its own: it answers A queries for the
// names it was given (after an optional delay), or stays silent, and counts the queries it saw.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zq::tunnel::testing {

class TestNameServer {
 public:
  struct Options {
    std::map<std::string, std::string> a_records;  // name -> IPv4 address
    bool silent = false;                           // never answer
    std::chrono::milliseconds delay{0};            // answer this long after the query
    // Hold every answer until this many distinct names have been asked for.
    std::size_t hold_until_names = 0;
    std::uint16_t port = 0;  // 0: any free port
  };

  explicit TestNameServer(Options options) : options_(std::move(options)) {
    socket_.open(boost::asio::ip::udp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), options_.port});
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestNameServer() {
    io_.stop();
    thread_.join();
  }

  // For NameLookupSettings::servers.
  std::string address() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }
  std::size_t queries() const { return queries_.load(); }
  // Whether a query for `name` came.
  bool asked(const std::string& name) const {
    std::lock_guard lock(mu_);
    return asked_.count(name) > 0;
  }

 private:
  using udp = boost::asio::ip::udp;
  struct Held {
    std::vector<std::uint8_t> answer;
    udp::endpoint to;
  };

  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                               [this](boost::system::error_code ec, std::size_t n) {
                                 if (ec) return;
                                 ++queries_;
                                 if (!options_.silent) handle(n);
                                 receive();
                               });
  }

  // The question's name and where it ends, or an empty name when the query is malformed.
  static std::string question_name(const std::uint8_t* q, std::size_t n, std::size_t& end) {
    std::string name;
    std::size_t i = 12;
    while (i < n && q[i] != 0) {
      const std::size_t len = q[i];
      if (i + 1 + len > n) return {};
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + i + 1), len);
      i += 1 + len;
    }
    end = i + 5;  // the root label, QTYPE and QCLASS
    return end <= n ? name : std::string();
  }

  void handle(std::size_t n) {
    std::size_t end = 0;
    const std::string name = question_name(buffer_.data(), n, end);
    if (name.empty()) return;
    {
      std::lock_guard lock(mu_);
      asked_.insert(name);
    }
    const std::uint16_t qtype =
        static_cast<std::uint16_t>(buffer_[end - 4] << 8 | buffer_[end - 3]);
    std::vector<std::uint8_t> answer(buffer_.begin(), buffer_.begin() + end);
    answer[2] = 0x81;  // QR, RD
    answer[3] = 0x80;  // RA, no error
    auto found = options_.a_records.find(name);
    if (found == options_.a_records.end()) {
      answer[3] = 0x83;  // name error
    } else if (qtype == 1) {
      answer[7] = 1;  // one answer
      const auto v4 = boost::asio::ip::make_address_v4(found->second).to_bytes();
      const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      answer.insert(answer.end(), std::begin(rr), std::end(rr));
      answer.insert(answer.end(), v4.begin(), v4.end());
    }
    answer[6] = 0;
    answer[8] = answer[9] = answer[10] = answer[11] = 0;
    names_[name] = true;
    held_.push_back(Held{std::move(answer), from_});
    if (names_.size() < options_.hold_until_names) return;
    for (auto& h : held_) send_later(std::move(h));
    held_.clear();
  }

  void send_later(Held h) {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, options_.delay);
    auto held = std::make_shared<Held>(std::move(h));
    timer->async_wait([this, timer, held](boost::system::error_code ec) {
      if (ec) return;
      boost::system::error_code ignored;
      socket_.send_to(boost::asio::buffer(held->answer), held->to, 0, ignored);
    });
  }

  Options options_;
  boost::asio::io_context io_;
  udp::socket socket_{io_};
  std::array<std::uint8_t, 512> buffer_{};
  udp::endpoint from_;
  std::map<std::string, bool> names_;
  std::vector<Held> held_;
  std::atomic<std::size_t> queries_{0};
  mutable std::mutex mu_;
  std::set<std::string> asked_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace zq::tunnel::testing
