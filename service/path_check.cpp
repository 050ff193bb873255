/*
 * Tests whether traffic gets through by sending a small DNS query over UDP to each resolver in
 * turn until one answers. A detached thread sleeps, probes and sleeps again, and keeps the number
 * of failures in a row in atomic flags that it shares with the caller. The loop takes its probe
 * and its sleep as functions, so it can run without a network or real waiting.
 */
#include "service/path_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "runtime/log.hpp"

#ifndef ORLUNE_PROBE_HOST
#define ORLUNE_PROBE_HOST "example.com"
#endif

namespace zq::win {
namespace {

constexpr std::string_view TARGET = "zq_windows::tunnel";

struct ResolverAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "1.1.1.1:53" or "[2606:4700::1111]:53".
std::optional<ResolverAddress> read_resolver(std::string_view text) {
  // Splits at the last colon, so the colons inside a bracketed IPv6 address stay with the host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // check against 65535.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;

  ResolverAddress address;
  // Without brackets the text is read as IPv4 only, so a bare IPv6 address is refused.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1)
      return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    // The length fits the family, and the probe uses it for both the local bind and the send.
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

std::uint32_t nanoseconds_within_second() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative remainder, so it counts as 0. Otherwise the
  // result is below 1,000,000,000 and fits 32 bits.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000);
}

// Sleeps in short steps so that a stopped check does not keep its thread for a whole interval.
void sleep_unless_stopped(const PathCheck& check, std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds STEP{100};
  while (duration.count() > 0 && !check.stop.load()) {
    // The last step is the remainder: 250 ms is slept as 100, 100 and 50.
    const auto step = std::min(duration, STEP);
    std::this_thread::sleep_for(step);
    duration -= step;
  }
}

}  // namespace

std::string default_probe_host() { return ORLUNE_PROBE_HOST; }

std::uint16_t probe_identifier(std::uint32_t nanoseconds) {
  // Folds the upper half into the lower so that both shape the identifier: 0x12345678 gives 0x1234
  // ^ 0x5678 = 0x444c.
  return static_cast<std::uint16_t>((nanoseconds ^ (nanoseconds >> 16)) & 0xffff);
}

Bytes build_probe_query(std::string_view host, std::uint16_t identifier) {
  Bytes query = {
      static_cast<std::uint8_t>(identifier >> 8),
      static_cast<std::uint8_t>(identifier & 0xff),
      0x01,
      0x00,  // standard query, recursion desired
      0x00,
      0x01,  // one question
      0x00,
      0x00,
      0x00,
      0x00,
      0x00,
      0x00,
  };
  // Each label is written after its length: "example.com" becomes 7 "example" 3 "com", and the 0
  // after the loop ends the name.
  while (!host.empty()) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    // Empty labels are left out, because a length of 0 would end the name early. A trailing dot
    // therefore changes nothing.
    if (!label.empty()) {
      query.push_back(static_cast<std::uint8_t>(label.size()));
      query.insert(query.end(), label.begin(), label.end());
    }
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
  }
  query.push_back(0);
  query.insert(query.end(), {0x00, 0x01, 0x00, 0x01});  // type A, class IN
  return query;
}

bool probe_answer_accepted(ByteView answer, std::uint16_t identifier) {
  // The size test comes first because the others read bytes of the 12-byte header. The response
  // code is not looked at, so an answer that reports an error passes too.
  return answer.size() >= 12 && answer[0] == (identifier >> 8) &&
         answer[1] == (identifier & 0xff) && (answer[2] & 0x80) != 0;
}

bool run_probe(const PathCheckSettings& settings) {
  const std::uint16_t identifier = probe_identifier(nanoseconds_within_second());
  const Bytes query = build_probe_query(settings.host, identifier);
  for (const std::string& resolver : settings.resolvers) {
    auto address = read_resolver(resolver);
    if (!address) continue;

    // A socket of the resolver's family, bound to any address of that family and any port.
    const int family = address->storage.ss_family;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address with port 0 means any local address and a port of the system's choice.
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(family);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), address->length) != 0) {
      if (fd >= 0) ::close(fd);
      return true;  // no local socket: nothing to learn about the path
    }
    timeval timeout{};
    // Splits the milliseconds for the socket option: 2500 ms becomes 2 s and 500,000 microseconds.
    timeout.tv_sec = settings.timeout.count() / 1000;
    timeout.tv_usec = (settings.timeout.count() % 1000) * 1000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    bool accepted = false;
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address->storage),
                 address->length) >= 0) {
      std::uint8_t answer[PROBE_BUFFER];
      // Reads one datagram per resolver. If it is not accepted, the next resolver is asked instead
      // of reading again.
      const ssize_t received = ::recv(fd, answer, sizeof answer, 0);
      accepted =
          received > 0 &&
          probe_answer_accepted(ByteView(answer, static_cast<std::size_t>(received)), identifier);
    }
    ::close(fd);
    if (accepted) return true;
  }
  return false;
}

void path_check_loop(PathCheck& check, const Prober& probe, const Sleeper& sleep,
                     std::chrono::milliseconds interval) {
  sleep(interval);
  while (!check.stop.load()) {
    // While probes are paused the count keeps its value; only a passing probe sets it to 0.
    if (check.enabled.load()) {
      if (probe()) {
        check.failures.store(0);
      } else {
        // The atomic add returns the value before it, hence the 1 added for the log line.
        const std::uint32_t in_a_row = check.failures.fetch_add(1) + 1;
        log::info(TARGET, "path check failed ({} in a row)", in_a_row);
      }
    }
    sleep(interval);
  }
}

std::shared_ptr<PathCheck> start_path_check(const PathCheckSettings& settings) {
  auto check = std::make_shared<PathCheck>();
  try {
    // The thread holds its own reference to the flags and a copy of the settings, so they outlive
    // the caller's. Dropping the returned pointer does not end the thread; setting the stop flag
    // does.
    std::thread thread([check, settings] {
      ::pthread_setname_np(::pthread_self(), "path-check");
      path_check_loop(
          *check, [&] { return run_probe(settings); },
          [&](std::chrono::milliseconds duration) { sleep_unless_stopped(*check, duration); },
          settings.interval);
    });
    thread.detach();
  } catch (const std::exception& e) {
    log::warn(TARGET, "path check: {}", e.what());
  }
  return check;
}

}  // namespace zq::win
