/*
 * Carries out control requests on the one engine slot in ServiceState and builds their replies. A
 * status or logs request reads under the mutex. A connect or disconnect first empties the slot,
 * then stops what it took out, and a connect goes on to start a new engine and put it in the slot.
 * Between requests the health tick runs the supervision checks on whatever engine sits there, and
 * at the end of the run the slot is emptied for good.
 */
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
  // Reads byte 0 at once, so `text` must not be empty; state_word calls it while characters are
  // left. Going through unsigned char keeps bytes from 0x80 up from turning negative in the
  // comparisons.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0d)) return 1;
  if (lead == 0xc2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (text.size() >= 3) {
    // Puts a three-byte UTF-8 sequence together: E2 80 83 gives 0x2000 | 0x000 | 0x03 = U+2003,
    // which lies in the accepted range. The value counts only when the lead byte is E0 to EF,
    // tested next.
    const std::uint32_t c = (lead & 0x0fu) << 12 | (byte(1) & 0x3fu) << 6 | (byte(2) & 0x3fu);
    if ((lead & 0xf0) == 0xe0 && (c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
                                  c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// Reads the engine in the slot, so the caller holds the mutex.
Response status_of(const std::optional<Engine>& engine) {
  if (!engine) return Response{.ok = true, .state = "disconnected"};
  std::string detail = engine->core->status_line();
  // With the routes off the link's own word would mislead, so it is replaced and the rest kept:
  // "up tcp=1" becomes "direct tcp=1", and state_word then yields "direct".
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
  // Steps byte by byte: the later bytes of a multi-byte character are not taken for white space,
  // so a word may hold non-ASCII text.
  std::size_t end = start;
  while (end < detail.size() && white_space_at(detail.substr(end)) == 0) ++end;
  if (end == start) return "disconnected";
  return std::string(detail.substr(start, end - start));
}

Result<Engine> start_engine(const ServiceContext& context, const std::string& wintun_path,
                            std::string profile, std::vector<std::string> exclude) {
  Engine engine;
  // The callback refers to locals of this function, so it may run only before this call returns.
  // `exclude` is not moved here because the callback and the engine's own copy below still need
  // it.
  auto core = context.start_engine(EngineStart{wintun_path, std::move(profile), exclude, [&] {
                                                 engine.bypass_routes =
                                                     context.network->add_bypass_routes(exclude);
                                               }});
  if (!core) return std::move(core).error();  // bypass routes added before the failure go too
  engine.core = std::move(*core);
  engine.exclude = std::move(exclude);
  engine.path_check =
      context.start_path_check ? context.start_path_check() : std::make_shared<PathCheck>();
  // The baseline that check_network_change compares with at later ticks.
  engine.default_routes = context.network->default_routes_snapshot();
  const TimePoint now = context.clock->now();
  engine.routes_on_since = now;
  // A new engine counts as down from its start, so it gets the full NO_SERVER_LIMIT to come up
  // before its routes are switched off.
  engine.down_since = now;
  return engine;
}

void stop_engine(Engine& engine) {
  // Sets a flag and does not wait for the path check to finish. The null tests let this run on an
  // engine that is only partly filled.
  if (engine.path_check) engine.path_check->stop.store(true);
  if (engine.core) engine.core->stop();
  engine.bypass_routes.reset();
}

namespace {

// Takes the engine out of the slot, or refuses when the end of the run has begun.
Result<std::optional<Engine>> take_engine(ServiceState& state) {
  std::lock_guard lock(state.mutex);
  if (state.ending) return other_error("service: stopping");
  std::optional<Engine> engine;
  // Swapping leaves the slot empty; moving from the optional would leave it holding a moved-from
  // engine, which a status would then try to read.
  engine.swap(state.engine);
  return engine;
}

}  // namespace

Response handle_request(ServiceState& state, const std::string& wintun_path,
                        const Request& request) {
  const bool status = std::holds_alternative<Request::Status>(request.cmd);
  if (status || std::holds_alternative<Request::Logs>(request.cmd)) {
    std::lock_guard lock(state.mutex);
    if (state.ending) return error_response("service: stopping");
    if (status) return status_of(state.engine);
    return Response{.ok = true, .logs = core::recent_logs()};
  }

  // Connect and disconnect: the engine starts and stops outside the slot's lock.
  std::lock_guard lifecycle(state.lifecycle);
  auto previous = take_engine(state);
  if (!previous) return error_response(previous.error().text());
  // The outer result says whether the request may go on, the inner optional whether an engine was
  // running. The optional stays filled after the stop, which the log line at the end relies on.
  if (*previous) stop_engine(**previous);

  if (const auto* connect = std::get_if<Request::Connect>(&request.cmd)) {
    auto started = start_engine(state.context(), wintun_path, connect->profile, connect->exclude);
    // The previous engine is gone by now, so a failed connect leaves the service disconnected.
    if (!started) {
      log::error(TARGET, "service: connect failed: {}", started.error());
      return error_response(started.error().text());
    }
    {
      std::lock_guard lock(state.mutex);
      // `ending` may have been set during the start. It needs no second look: end_service waits
      // for `lifecycle` and then takes this engine out.
      state.engine.emplace(std::move(*started));
    }
    log::info(TARGET, "service: connected");
    return Response{.ok = true};
  }
  if (*previous) log::info(TARGET, "service: disconnected");
  return Response{.ok = true};
}

bool health_tick(ServiceState& state) {
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (state.engine) {
    // Both checks run with the mutex held, so no request can take the engine away under them.
    check_network_change(*state.engine, *state.context().network);
    check_tunnel_health(*state.engine, state.context().clock->now());
  }
  return true;
}

void end_service(ServiceState& state) {
  {
    std::lock_guard lock(state.mutex);
    // Set before waiting for `lifecycle`, so a connect queued behind the running one is refused in
    // take_engine. The mutex is released in between, because the running connect needs it to store
    // its engine and the lock order would be reversed.
    state.ending = true;
  }
  std::optional<Engine> engine;
  {
    std::lock_guard lifecycle(state.lifecycle);  // a connect still running ends first
    std::lock_guard lock(state.mutex);
    engine.swap(state.engine);
  }
  // Both locks are free again here, so requests arriving during the stop get their refusal without
  // waiting.
  if (engine) stop_engine(*engine);
}

}  // namespace zq::win
