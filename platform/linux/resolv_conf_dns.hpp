#pragma once
// DNS through the resolver file (normally /etc/resolv.conf), for machines without
// systemd-resolved. The file is global, so it is saved before the first change and put back
// when the servers are cleared:
//   set:   hard-link the file (or the symbolic link it is) to "<file>.orlune-saved" unless a
//          saved copy already exists, then replace the file atomically with our servers;
//   clear: rename the saved copy back over the file (atomic; symbolic links survive), but only
//          while the file still holds what we wrote: a file that another program wrote since
//          is newer and stays, and the saved copy is dropped (logged). The same holds for the
//          clean-up after a killed run.
// A missing file is saved as a marker, and clearing then removes our file. A file that is a
// mount point of its own (what "ip netns exec" bind-mounts from /etc/netns/<name>/) can be neither
// linked nor renamed over: its content is copied and rewritten in place instead. In a test the
// real /etc/resolv.conf is refused (tests give their own path).

#include <filesystem>

#include "platform/dns.hpp"

namespace zq::platform {

class ResolvConfDns final : public DnsConfigurator {
 public:
  explicit ResolvConfDns(std::filesystem::path file);
  Status set_servers(std::string_view ifname, std::uint32_t ifindex,
                     std::span<const IpAddress> servers) override;
  void restore_leftovers() override;

  const std::filesystem::path& saved_path() const { return saved_; }

 private:
  Status restore();
  bool saved_exists() const;
  void drop_saved_copy();
  std::filesystem::path file_;
  std::filesystem::path saved_;
};

}  // namespace zq::platform
