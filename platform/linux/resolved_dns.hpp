#pragma once
// DNS through systemd-resolved: the adapter's link gets the servers and the routing domain
// "~." (every name is asked there first); clearing reverts the link. Settings of a link vanish
// with it, so a killed run leaves something behind only when its adapter outlived it; the
// clean-up at the next start then reverts that link. Runs the resolvectl tool without a shell;
// the interface name is our own.

#include <filesystem>
#include <string>

#include "platform/dns.hpp"

namespace zq::platform {

// True when systemd-resolved runs on this machine.
bool resolved_running();

class ResolvedDns final : public DnsConfigurator {
 public:
  // `adapter`: the name of the adapter whose settings an earlier run may have left; `tool`: the
  // program to run, looked up on PATH when it has no folder. While tests run, only a tool other
  // than the machine's own (given with its folder) is run.
  explicit ResolvedDns(std::string adapter, std::filesystem::path tool = "resolvectl");
  Status set_servers(std::string_view ifname, std::uint32_t ifindex,
                     std::span<const IpAddress> servers) override;
  void restore_leftovers() override;

 private:
  Status refuse_in_tests() const;
  Status run(std::vector<std::string> arguments) const;
  std::string adapter_;
  std::filesystem::path tool_;
};

}  // namespace zq::platform
