/*
 * Obtains the tunnel adapter from the driver and prepares its interface through the route table.
 * Opening comes first, since configuring needs the interface index of the adapter it returns. The
 * GUID file in the data folder links one run to the next and is rewritten only when both creating
 * and opening have failed.
 */
#include "core/adapter.hpp"

#include "core/adapter_guid.hpp"
#include "platform/os_error.hpp"
#include "runtime/log.hpp"

namespace zq::core {
namespace {
constexpr std::string_view CREATE_FAILED = "Failed to create adapter";
}

const platform::IpPrefix& adapter_ipv4() {
  static const platform::IpPrefix p{boost::asio::ip::make_address("10.66.0.2"), 32};
  return p;
}

const platform::IpPrefix& adapter_ipv6() {
  static const platform::IpPrefix p{boost::asio::ip::make_address("fd66:66::2"), 128};
  return p;
}

Result<std::shared_ptr<platform::Adapter>> open_engine_adapter(
    platform::TunDriver& driver, const std::filesystem::path& data_dir) {
  const platform::Guid stored = read_adapter_guid(data_dir);
  auto created = driver.create_adapter(ADAPTER_NAME, stored);
  if (created) return created;
  // Logged here because this error is otherwise lost once opening by name succeeds.
  zq::log::debug("zq_core::windows", "adapter: create: {}", created.error().text());
  if (auto opened = driver.open_adapter(ADAPTER_NAME)) return opened;

  zq::log::warn("zq_core::windows", "adapter: {}; creating it under a new GUID", CREATE_FAILED);
  const platform::Guid fresh = random_adapter_guid();
  // Stored before the retry, so the next run starts from the new GUID even if this attempt fails.
  write_adapter_guid(data_dir, fresh);
  auto retried = driver.create_adapter(ADAPTER_NAME, fresh);
  if (!retried) {
    zq::log::debug("zq_core::windows", "adapter: create: {}", retried.error().text());
    return other_error(std::string(CREATE_FAILED));
  }
  return retried;
}

Status configure_adapter(platform::RouteTable& table, const platform::Adapter& adapter) {
  const std::uint32_t index = adapter.ifindex();
  for (const auto* prefix : {&adapter_ipv4(), &adapter_ipv6()}) {
    if (auto s = platform::win32_check(table.add_address(index, *prefix), "address"); !s) return s;
  }
  // Only the success of the read counts; the link's contents are not used.
  if (auto link = table.link(index); !link) return link.error().with_prefix("interface: ");
  return platform::win32_check(table.set_link_up(index, ADAPTER_MTU), "interface metric");
}

}  // namespace zq::core
