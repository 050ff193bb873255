#pragma once
// A DnsConfigurator for tests: records every call and fails on request.

#include <mutex>
#include <string>
#include <vector>

#include "platform/dns.hpp"

namespace zq::platform::fake {

class RecordingDns final : public DnsConfigurator {
 public:
  struct Call {
    std::string ifname;
    std::vector<IpAddress> servers;
  };
  // An empty text lets calls succeed; otherwise every call fails with it (and records nothing).
  void set_failure(std::string text);
  std::vector<Call> calls() const;
  // The servers the adapter has now (from the last successful call).
  std::vector<IpAddress> current() const;

  Status set_servers(std::string_view ifname, std::uint32_t ifindex,
                     std::span<const IpAddress> servers) override;

 private:
  mutable std::mutex mutex_;
  std::string failure_;
  std::vector<Call> calls_;
};

}  // namespace zq::platform::fake
