/*
 * Logs each successful set_servers call under one mutex and derives the current servers from the
 * last entry; a set failure text stops the call before it is logged.
 */
#include "platform/fake/recording_dns.hpp"

namespace zq::platform::fake {

void RecordingDns::set_failure(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<RecordingDns::Call> RecordingDns::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<IpAddress> RecordingDns::current() const {
  std::lock_guard lock(mutex_);
  // The last entry counts whichever adapter it named. Empty means either no successful call or a
  // last call that cleared the servers.
  return calls_.empty() ? std::vector<IpAddress>{} : calls_.back().servers;
}

Status RecordingDns::set_servers(std::string_view ifname, std::uint32_t,
                                 std::span<const IpAddress> servers) {
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return other_error(failure_);
  calls_.push_back({std::string(ifname), {servers.begin(), servers.end()}});
  return {};
}

}  // namespace zq::platform::fake
