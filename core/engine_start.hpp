#pragma once
// Engine start-up and stop.
//
// start_engine turns a connection profile into a running engine: it parses the profile, installs
// the socket hook (first start only), loads the adapter driver, opens the adapter, gives it its
// addresses, MTU, split default routes and DNS servers, builds the engine's run time, starts the
// adapter session and the "wintun-read" thread, and spawns the engine's main task. Any failure
// releases what was made, in reverse order; the start's error is the failed step's. The bypass
// routes (added through the start's `routes_ready` step, once the split routes and DNS are set),
// the path check and the supervision fields are the service host's, kept beside the engine
// (service/service_state).
//
// Stopping (stop_engine, or destroying the Engine) releases everything the engine owns, in this
// order: token cancelled, run time shut down (the main task and the adapter device go with it,
// which ends the reader), "engine: stopped" logged, split routes deleted and the DNS servers
// cleared, and the reader thread joined, so the adapter is closed and gone before stop returns: a
// start right after a stop finds no adapter in its way, and no route or DNS change outlives the
// engine.
//
// Both run on the caller's thread (a blocking worker of the service), never concurrently.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/profile.hpp"
#include "core/engine_runtime.hpp"
#include "core/link_status.hpp"
#include "core/reconnect.hpp"
#include "core/routes.hpp"
#include "platform/dns.hpp"
#include "platform/route_table.hpp"
#include "platform/tun.hpp"
#include "rivlet/device.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"

namespace zq::core {

// What an engine needs from the machine.
struct EnginePlatform {
  std::shared_ptr<platform::RouteTable> routes;
  std::shared_ptr<platform::DnsConfigurator> dns;
  // Loads the adapter driver from its path; the error is the loader's message.
  std::function<Result<std::shared_ptr<platform::TunDriver>>(const std::filesystem::path&)>
      load_driver;
  std::filesystem::path data_dir;  // where `adapter-guid` lives
};

// The real machine: rtnetlink, the TUN driver, systemd-resolved when it runs (else
// `resolv_conf`), and the service's data folder.
EnginePlatform system_engine_platform(std::filesystem::path resolv_conf = "/etc/resolv.conf");

// The TUN control device, which stands for the driver library's path.
inline constexpr std::string_view DEFAULT_DRIVER_PATH = "/dev/net/tun";

// What the engine's main task receives. All shared values are reference-counted.
struct EngineTask {
  Profile profile;
  std::shared_ptr<rivlet::AdapterDevice> device;  // over the adapter session and the packet channel
  rt::CancellationToken cancel;
  std::shared_ptr<LinkStatus> link;
  std::shared_ptr<ReconnectNotify> reconnect;
};
using EngineMain = std::function<boost::asio::awaitable<void>(EngineTask)>;

// A main task that only drains the adapter: it ends at end of input (or when the run time goes)
// and leaves the link "stopped". For tests of the start-up and stop.
boost::asio::awaitable<void> draining_engine_main(EngineTask task);

// The engine's main task (engine.hpp): IP stack, carriers, connect loop and flows.
boost::asio::awaitable<void> engine_main(EngineTask task);

// A running engine, owned by the service state. Destroying it stops it.
struct Engine {
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  std::unique_ptr<EngineRunTime> runtime;
  rt::CancellationToken cancel;
  std::shared_ptr<LinkStatus> link;
  std::shared_ptr<ReconnectNotify> reconnect_notify;
  std::unique_ptr<RouteSet> route_set;

  // Owned for the stop.
  std::shared_ptr<platform::RouteTable> routes;
  std::shared_ptr<platform::DnsConfigurator> dns;
  std::shared_ptr<platform::TunDriver> driver;  // the "library": released last
  std::thread reader;                           // "wintun-read"

 private:
  friend Result<std::unique_ptr<Engine>> start_engine(const EnginePlatform&,
                                                      const std::filesystem::path&,
                                                      std::string_view, const EngineMain&,
                                                      const std::function<void()>&);
  void release(bool log_stop);
  bool started_ = false;
};

// `driver_path`: the driver (on Linux the TUN control device). `routes_ready`, when given, runs
// once the split routes and the DNS servers are set, before the run time is built: the host adds
// its bypass routes there, so a profile that does not read changes nothing.
Result<std::unique_ptr<Engine>> start_engine(const EnginePlatform& platform,
                                             const std::filesystem::path& driver_path,
                                             std::string_view profile_text,
                                             const EngineMain& main_task = engine_main,
                                             const std::function<void()>& routes_ready = {});

// Stops and releases everything the engine owns; never fails.
void stop_engine(std::unique_ptr<Engine> engine);

// Signals the engine's reconnect notification once.
void request_reconnect(Engine& engine);

}  // namespace zq::core
