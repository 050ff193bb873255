/*
 * Default batch forms built on the virtual single-row calls: a row that fails leaves its code in
 * the result and does not stop the rows after it.
 */
#include "platform/route_table.hpp"

namespace zq::platform {

std::vector<int> RouteTable::add_routes(std::span<const RouteRow> rows) {
  std::vector<int> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(add_route(row));
  return out;
}

std::vector<int> RouteTable::delete_routes(std::span<const RouteRow> rows) {
  std::vector<int> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(delete_route(row));
  return out;
}

}  // namespace zq::platform
