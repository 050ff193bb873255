/*
 * Turns texts of the form address/length into routes through the current default route of the same
 * address family, and adds them to the table in one batch. Entries that do not parse, or whose
 * family has no default route, are skipped without failing the rest. The routes that were really
 * created are handed to the caller in an owning object, which is later released by resetting it.
 */
#include "service/bypass_routes.hpp"

#include <charconv>
#include <chrono>

#include "platform/os_error.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode_space.hpp"

namespace zq::win {

std::optional<platform::IpPrefix> parse_bypass_entry(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address_text = rt::trim_space(entry.substr(0, slash));
  std::string_view length_text = rt::trim_space(entry.substr(slash + 1));

  // Plain addresses only: no zone index, no names.
  if (address_text.empty() || address_text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(address_text), ec);
  if (ec) return std::nullopt;

  // std::from_chars does not accept a plus sign, so one is dropped here; "++8" still fails.
  if (!length_text.empty() && length_text.front() == '+') length_text.remove_prefix(1);
  unsigned length = 0;
  const auto* end = length_text.data() + length_text.size();
  auto [ptr, err] = std::from_chars(length_text.data(), end, length);
  // Trailing text such as "8x" leaves ptr short of end. The upper bound protects the cast below,
  // where 256 would become 0.
  if (length_text.empty() || err != std::errc() || ptr != end || length > 255) return std::nullopt;
  return platform::IpPrefix{address, static_cast<std::uint8_t>(length)};
}

std::optional<core::OwnedRoutes> add_bypass_routes(std::shared_ptr<platform::RouteTable> table,
                                                   std::span<const std::string> exclude) {
  if (exclude.empty()) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  // Looked up once per family, before any route is added, and shared by all entries.
  const auto v4 = core::find_default_route(*table, false);
  const auto v6 = core::find_default_route(*table, true);

  std::vector<platform::RouteRow> wanted;
  wanted.reserve(exclude.size());
  for (const auto& entry : exclude) {
    auto prefix = parse_bypass_entry(entry);
    if (!prefix) continue;
    const auto& physical = prefix->address.is_v6() ? v6 : v4;
    if (!physical) continue;
    platform::RouteRow row;
    row.family = platform::family_of(prefix->address);
    row.ifindex = physical->ifindex;
    row.destination = *prefix;
    row.gateway = physical->gateway;
    row.priority = core::BYPASS_METRIC;
    row.protocol = platform::ROUTE_PROTOCOL;
    wanted.push_back(row);
  }

  std::vector<platform::RouteRow> created;
  // Statuses are matched to wanted by index. Only rows that pass the check are kept, so the
  // returned object does not claim a route that failed to be added.
  const auto statuses = table->add_routes(wanted);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (platform::win32_check(statuses[i], "bypass route")) created.push_back(wanted[i]);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // The total counts skipped entries too.
  zq::log::info("zq_windows::tunnel", "bypass: {} of {} networks around the tunnel ({} ms)",
                created.size(), exclude.size(), elapsed.count());
  return core::OwnedRoutes(std::move(table), std::move(created));
}

// Does nothing when the optional is already empty.
void remove_bypass_routes(std::optional<core::OwnedRoutes>& routes) { routes.reset(); }

}  // namespace zq::win
