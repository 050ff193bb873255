#pragma once
// The engine's main task: the first task of a running engine, spawned by start_engine once the
// adapter, its routes and the reader thread are up.
//
// It builds what the flows of one run share (the IP stack over the adapter, the stream and poll
// carriers, the direct rules, the connect context), starts the network-change watcher and the
// stall watchdog, and then hands every new stream of the stack to a flow task of its own. It ends
// when the engine is stopped (`cancel`) or the stack ends, and leaves the link "stopped" behind.
//
// Every task runs on a strand of its own on the engine's run time.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/engine_start.hpp"
#include "rivlet/config.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::core {

inline constexpr std::uint16_t kEngineMtu = 1500;
inline constexpr std::chrono::seconds kCarrierConnectTimeout{6};
inline constexpr std::chrono::seconds kEngineTcpIdleTimeout{600};

// What the engine takes from outside beyond its inputs. The service uses the defaults; tests
// trust their own authority and move their own clock.
struct EngineEnvironment {
  // Builds one TLS client configuration; called once per carrier, so each has its own cache.
  std::function<Result<tunnel::TlsClientConfig>()> build_tls = tunnel::build_tls_config;
  rt::Clock* clock = &rt::SystemClock::instance();
};

// The stack's settings for an engine: the defaults with a 600 s TCP idle time-out.
rivlet::NetStackConfig engine_stack_config();

// The main task in a given environment (engine_main, declared with start_engine, is this with
// the defaults). Spawn it on the run time's executor itself, not on a strand: the tasks it starts
// take strands of their own from it.
boost::asio::awaitable<void> engine_main_with(EngineTask task, EngineEnvironment environment);

// A main task for start_engine that runs in `environment`.
EngineMain engine_main_for(EngineEnvironment environment);

}  // namespace zq::core
