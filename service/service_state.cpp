#include "service/service_state.hpp"

#include <cstdint>
#include <utility>

#include "core/service_log.hpp"
#include "runtime/log.hpp"

namespace zq::win {
namespace {

constexpr std::string_view TARGET = "zq_windows::service";

// Length of the white-space character at the start of `text` (Unicode White_Space), or 0.
std::size_t white_space_at(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0d)) return 1;
  if (lead == 0xc2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (text.size() >= 3) {
    const std::uint32_t c = (lead & 0x0fu) << 12 | (byte(1) & 0x3fu) << 6 | (byte(2) & 0x3fu);
    if ((lead & 0xf0) == 0xe0 && (c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
                                  c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

Response status_of(const std::optional<Engine>& engine) {
  if (!engine) return Response{.ok = true, .state = "disconnected"};
  std::string detail = engine->core->status_line();
  if (engine->routes_off) {
    const auto blank = detail.find(' ');
    detail = "direct " + (blank == std::string::npos ? std::string() : detail.substr(blank + 1));
  }
  std::string state = state_word(detail);
  return Response{.ok = true, .state = std::move(state), .detail = std::move(detail)};
}

}  // namespace

std::string state_word(std::string_view detail) {
  std::size_t start = 0;
  while (start < detail.size()) {
    const std::size_t space = white_space_at(detail.substr(start));
    if (space == 0) break;
    start += space;
  }
  std::size_t end = start;
  while (end < detail.size() && white_space_at(detail.substr(end)) == 0) ++end;
  if (end == start) return "disconnected";
  return std::string(detail.substr(start, end - start));
}

Result<Engine> start_engine(const ServiceContext& context, const std::string& wintun_path,
                            std::string profile, std::vector<std::string> exclude) {
  Engine engine;
  engine.bypass_routes = context.network->add_bypass_routes(exclude);
  auto core = context.start_engine(EngineStart{wintun_path, std::move(profile), exclude});
  if (!core) return std::move(core).error();  // the bypass routes go with `engine`
  engine.core = std::move(*core);
  engine.exclude = std::move(exclude);
  engine.path_check =
      context.start_path_check ? context.start_path_check() : std::make_shared<PathCheck>();
  engine.default_routes = context.network->default_routes_snapshot();
  const TimePoint now = context.clock->now();
  engine.routes_on_since = now;
  engine.down_since = now;
  return engine;
}

void stop_engine(Engine& engine) {
  if (engine.path_check) engine.path_check->stop.store(true);
  if (engine.core) engine.core->stop();
  engine.bypass_routes.reset();
}

Response handle_request(ServiceState& state, const std::string& wintun_path,
                        const Request& request) {
  std::lock_guard lock(state.mutex);
  if (state.ending) return error_response("service: stopping");

  if (const auto* connect = std::get_if<Request::Connect>(&request.cmd)) {
    if (state.engine) {
      Engine previous = std::move(*state.engine);
      state.engine.reset();
      stop_engine(previous);
    }
    auto started = start_engine(state.context(), wintun_path, connect->profile, connect->exclude);
    if (!started) {
      log::error(TARGET, "service: connect failed: {}", started.error());
      return error_response(started.error().text());
    }
    state.engine.emplace(std::move(*started));
    log::info(TARGET, "service: connected");
    return Response{.ok = true};
  }
  if (std::holds_alternative<Request::Disconnect>(request.cmd)) {
    if (state.engine) {
      Engine previous = std::move(*state.engine);
      state.engine.reset();
      stop_engine(previous);
      log::info(TARGET, "service: disconnected");
    }
    return Response{.ok = true};
  }
  if (std::holds_alternative<Request::Status>(request.cmd)) return status_of(state.engine);
  return Response{.ok = true, .logs = core::recent_logs()};
}

bool health_tick(ServiceState& state) {
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (state.engine) {
    check_network_change(*state.engine, *state.context().network);
    check_tunnel_health(*state.engine, state.context().clock->now());
  }
  return true;
}

void end_service(ServiceState& state) {
  std::optional<Engine> engine;
  {
    std::lock_guard lock(state.mutex);
    state.ending = true;
    engine.swap(state.engine);
  }
  if (engine) stop_engine(*engine);
}

}  // namespace zq::win
