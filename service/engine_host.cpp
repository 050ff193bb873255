/*
 * Turns a pair of default routes into one line of text, with "None" for a family without a route.
 */
#include "service/engine_host.hpp"

#include <fmt/format.h>

namespace zq::win {

std::string format_routes(const PhysicalRoutes& routes) {
  auto one = [](const std::optional<PhysicalRoute>& route) {
    return route ? fmt::format("Some(({}, {}))", route->index, route->luid) : std::string("None");
  };
  return fmt::format("({}, {})", one(routes.first), one(routes.second));
}

}  // namespace zq::win
