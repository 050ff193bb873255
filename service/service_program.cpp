#include "service/service_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/service_log.hpp"
#include "platform/os_error.hpp"
#include "runtime/log.hpp"
#include "service/engine_link.hpp"

extern char** environ;

namespace zq::win {

using platform::os_error;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SERVICE_TARGET = "orlune_service::svc";
constexpr int UNINSTALL_POLLS = 50;
constexpr std::chrono::milliseconds UNINSTALL_POLL_PAUSE{200};
constexpr std::size_t RUNTIME_WORKERS = 2;
constexpr std::size_t BLOCKING_THREADS = 8;

// The settings an installed unit keeps from the installer's environment.
constexpr const char* SETTING_NAMES[] = {"ORLUNE_DATA_DIR",    "ORLUNE_SOCKET",
                                         "ORLUNE_GROUP",       "ORLUNE_PROBE_RESOLVERS",
                                         "ORLUNE_EXTRA_ROOTS", "ORLUNE_RESOLV_CONF"};

std::string unit_name() { return std::string(SERVICE_NAME) + ".service"; }

// The service host's run time: 2 worker threads for the connections and a pool for blocking work.
class ServiceRuntime {
 public:
  ServiceRuntime()
      : runtime_({.name = "orlune-service",
                  .threads = RUNTIME_WORKERS,
                  .blocking_threads = BLOCKING_THREADS}) {}

  rt::RunTime& runtime() { return runtime_; }
  asio::io_context& io() { return runtime_.context(); }

  // Runs `task` on a strand of the run time and waits for its result on the calling thread.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.make_strand(), std::move(task), asio::use_future).get();
  }

  void shutdown() { runtime_.shutdown(); }

 private:
  rt::RunTime runtime_;
};

// SIGINT and SIGTERM, caught from before the control pipe exists until the run ends.
class StopSignals {
 public:
  explicit StopSignals(asio::io_context& io) : signals_(io) {
    signals_.add(SIGINT, error_);
    if (!error_) signals_.add(SIGTERM, error_);
  }
  // Completes at the first signal; at once when the signals could not be registered.
  asio::awaitable<void> wait() {
    if (error_) co_return;
    co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::signal_set signals_;
  boost::system::error_code error_;
};

// Once the run has ended, a further Ctrl-C or SIGTERM has no effect (the end goes on).
void ignore_stop_signals() {
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
}

struct Failure {
  std::string text;
};
using Outcome = std::optional<Failure>;  // none: success

Outcome manager_failure() { return Failure{SERVICE_MANAGER_FAILURE}; }

class Program {
 public:
  Program(ProgramHooks& hooks) : hooks_(hooks), settings_(read_settings(hooks.environment)) {
    settings_.service.pipe.sessions = hooks.sessions;
  }

  Outcome install() {
    auto program = hooks_.program_path();
    if (!program) return Failure{program.error().text()};
    const fs::path unit = settings_.unit_dir / unit_name();

    // An existing unit means an existing registration: refuse it and change nothing.
    const int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return manager_failure();
    const std::string text = unit_text(*program, installed_environment());
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return manager_failure();

    // The group that may use the control pipe; a failure shows later as a warning of the service.
    const std::string& group = settings_.service.pipe.group;
    if (!group.empty() && ::getgrnam(group.c_str()) == nullptr)
      (void)run({"groupadd", "--system", group});

    for (const auto& step : {std::vector<std::string>{"systemctl", "daemon-reload"},
                             std::vector<std::string>{"systemctl", "enable", unit_name()},
                             std::vector<std::string>{"systemctl", "start", unit_name()}}) {
      if (run(step) != 0) return manager_failure();
    }
    out() << "installed and started\n";
    return std::nullopt;
  }

  Outcome uninstall() {
    const fs::path unit = settings_.unit_dir / unit_name();
    std::error_code ec;
    if (!fs::exists(unit, ec)) return manager_failure();

    int active = run({"systemctl", "is-active", "--quiet", unit_name()});
    if (active < 0) return manager_failure();
    if (active == 0) {
      (void)run({"systemctl", "stop", "--no-block", unit_name()});
      for (int poll = 0; poll < UNINSTALL_POLLS; ++poll) {
        active = run({"systemctl", "is-active", "--quiet", unit_name()});
        if (active < 0) return manager_failure();
        if (active != 0) break;
        sleep(UNINSTALL_POLL_PAUSE);
      }
    }
    // A unit that still runs is stopped by systemd when it is removed.
    if (run({"systemctl", "disable", unit_name()}) != 0) return manager_failure();
    if (!fs::remove(unit, ec)) return manager_failure();
    if (run({"systemctl", "daemon-reload"}) != 0) return manager_failure();
    out() << "removed\n";
    return std::nullopt;
  }

  Outcome console() {
    ServiceRuntime runtime;
    std::optional<StopSignals> signals(std::in_place, runtime.io());
    auto wintun = wintun_path();
    if (!wintun) return Failure{wintun.error().text()};
    const Status ended = runtime.block_on(
        run_service(settings_.service, context(), *wintun, runtime.runtime(), signals->wait()));
    signals.reset();  // before the run time it belongs to
    ignore_stop_signals();
    out() << core::recent_logs();
    out().flush();
    runtime.shutdown();
    if (!ended) return Failure{ended.error().text()};
    return std::nullopt;
  }

  Outcome service() {
    // systemd names every unit it starts; without that the program was started by hand.
    const char* invocation = hooks_.environment("INVOCATION_ID");
    if (invocation == nullptr || *invocation == '\0') return manager_failure();

    ServiceRuntime runtime;
    std::optional<StopSignals> signals(std::in_place, runtime.io());
    auto wintun = wintun_path();
    if (!wintun) {
      // The log is not set up yet: systemd's journal keeps standard error.
      err() << fmt::format("service: {}\n", wintun.error().text());
      return Failure{wintun.error().text()};
    }
    const Status ended = runtime.block_on(
        run_service(settings_.service, context(), *wintun, runtime.runtime(), signals->wait()));
    signals.reset();  // before the run time it belongs to
    ignore_stop_signals();
    runtime.shutdown();
    // A run that ended in a failure exits non-zero, so that systemd restarts the service.
    if (!ended) {
      log::error(SERVICE_TARGET, "service: {}", ended.error());
      return Failure{ended.error().text()};
    }
    return std::nullopt;
  }

 private:
  std::ostream& out() { return *hooks_.out; }
  std::ostream& err() { return *hooks_.err; }
  int run(const std::vector<std::string>& argv) { return hooks_.run_command(argv); }
  void sleep(std::chrono::milliseconds duration) {
    if (hooks_.sleep) {
      hooks_.sleep(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  }

  // The settings that were set; an empty ORLUNE_GROUP means "root only" and is kept as well.
  std::vector<std::string> installed_environment() {
    std::vector<std::string> lines;
    for (const char* name : SETTING_NAMES) {
      const char* value = hooks_.environment(name);
      if (value == nullptr) continue;
      if (*value == '\0' && std::string_view(name) != "ORLUNE_GROUP") continue;
      lines.push_back(fmt::format("{}={}", name, value));
    }
    return lines;
  }

  Result<std::string> wintun_path() {
    auto program = hooks_.program_path();
    if (!program) return program.error();
    return wintun_dll_path(*program);
  }

  ServiceContext context() {
    ServiceContext context;
    context.start_engine =
        hooks_.start_engine ? hooks_.start_engine : default_engine_starter(settings_.engine);
    context.network = hooks_.network ? hooks_.network : default_host_network(settings_.engine);
    context.start_path_check = [settings = settings_.service.path_check] {
      return start_path_check(settings);
    };
    return context;
  }

  ProgramHooks& hooks_;
  ProgramSettings settings_;
};

// "%" starts a specifier in every setting of a unit file.
std::string escape_specifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A word of a unit file's setting, quoted or not: C-style escapes and "%" specifiers; "$" as well
// where the setting expands variables (ExecStart does, Environment does not).
std::string escape_unit_word(std::string_view text, bool expands_variables) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '%': out += "%%"; break;
      case '$': out += expands_variables ? "$$" : "$"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

ProgramSettings read_settings(const Environment& environment) {
  ProgramSettings settings;
  auto value = [&](const char* name) -> std::optional<std::string> {
    const char* text = environment ? environment(name) : nullptr;
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::string(text);
  };
  if (auto dir = value("ORLUNE_DATA_DIR")) settings.service.data_dir = *dir;
  if (auto socket = value("ORLUNE_SOCKET")) settings.service.pipe.socket_path = *socket;
  if (const char* group = environment ? environment("ORLUNE_GROUP") : nullptr)
    settings.service.pipe.group = group;
  if (auto unit_dir = value("ORLUNE_UNIT_DIR")) settings.unit_dir = *unit_dir;
  if (auto roots = value("ORLUNE_EXTRA_ROOTS")) settings.engine.extra_roots = *roots;
  if (auto resolv = value("ORLUNE_RESOLV_CONF")) settings.engine.resolv_conf = *resolv;
  if (auto resolvers = value("ORLUNE_PROBE_RESOLVERS")) {
    settings.service.path_check.resolvers.clear();
    std::string_view rest = *resolvers;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) settings.service.path_check.resolvers.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return settings;
}

int run_system_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<fs::path> own_program_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec);
  return path;
}

Result<std::string> wintun_dll_path(const fs::path& program) {
  return (program.parent_path() / "wintun.dll").string();
}

std::string exec_start_path(const std::string& path) {
  const bool quote = path.find_first_of(" \"\n\t\v") != std::string::npos;
  std::string escaped = escape_unit_word(path, true);
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::string unit_text(const fs::path& program, const std::vector<std::string>& environment) {
  std::string text = fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} service\n"
      "Restart=on-failure\n"
      "RestartSec=5\n",
      escape_specifiers(SERVICE_DESCRIPTION), exec_start_path(program.string()));
  for (const std::string& line : environment)
    text += fmt::format("Environment=\"{}\"\n", escape_unit_word(line, false));
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

ProgramHooks system_hooks() {
  ProgramHooks hooks;
  hooks.out = &std::cout;
  hooks.err = &std::cerr;
  hooks.environment = [](const char* name) -> const char* { return std::getenv(name); };
  hooks.sessions = system_session_query();
  return hooks;
}

int program_main(const std::vector<std::string>& args, ProgramHooks& hooks) {
  // A client that goes away must not end the service with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string command = args.empty() ? std::string() : args[0];
  Outcome outcome;
  if (command == "install") {
    outcome = Program(hooks).install();
  } else if (command == "uninstall") {
    outcome = Program(hooks).uninstall();
  } else if (command == "console") {
    outcome = Program(hooks).console();
  } else if (command == "service") {
    outcome = Program(hooks).service();
  } else {
    outcome = Failure{USAGE};
  }
  if (outcome) {
    *hooks.err << fmt::format("orlune-service: {}\n", outcome->text);
    hooks.err->flush();
    return 1;
  }
  return 0;
}

}  // namespace zq::win
