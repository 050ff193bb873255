#pragma once
// Fakes of the shell's interfaces and of the service, and a TestApp that wires a Core and an App
// over them in a temporary data folder, with a manual clock.

#include <unistd.h>

#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "app/core.hpp"
#include "app/ui_text.hpp"
#include "platform/data_protector.hpp"
#include "platform/device_info.hpp"
#include "platform/fake/fake_device_info.hpp"
#include "platform/testing/files.hpp"
#include "runtime/clock.hpp"
#include "tools/fake_account/fake_account.hpp"

namespace zq::app::testing {

namespace asio = boost::asio;

using platform::testing::TempDir;

using platform::fake::FakeDeviceInfo;

class FakeSystem final : public SystemQueries {
 public:
  std::optional<std::string> region_text;
  bool light = false;
  std::string os = "6.1.0-18-amd64";
  // The default is a known but empty list. Resetting it to nullopt stands for a query that gave no
  // list at all.
  std::optional<std::vector<std::string>> processes = std::vector<std::string>{};
  // Counts calls so that a test can tell whether the region was really asked for or a stored
  // setting was enough.
  std::atomic<int> region_queries{0};

  std::optional<std::string> region() override {
    ++region_queries;
    return region_text;
  }
  bool light_theme() override { return light; }
  std::string os_version() override { return os; }
  std::string device_model() override { return "ThinkPad X1 Carbon Gen 11"; }
  std::optional<std::vector<std::string>> process_names() override { return processes; }
};

class FakeTray final : public TrayHandles {
 public:
  // Keeps the whole history of the status line, while the optionals below hold just the latest
  // value and stay empty until their setter is first called.
  std::vector<std::string> lines;
  std::optional<std::string> power_text;
  std::optional<bool> power_enabled;
  std::optional<bool> autostart_checked;

  void set_power_text(const std::string& text) override { power_text = text; }
  void set_power_enabled(bool enabled) override { power_enabled = enabled; }
  void set_line_text(const std::string& text) override { lines.push_back(text); }
  void set_autostart_checked(bool checked) override { autostart_checked = checked; }
};

class FakeShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  // Guards events, tooltips, icons and notifications. The counters, the panel heights and the exit
  // code are written without it. It is mutable so that the const `events_named` can lock it.
  mutable std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::string> tooltips;
  std::vector<TrayImage> icons;
  int shown = 0;
  int panel_hidden = 0;
  std::vector<double> panel_heights;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::optional<int> exit_code;

  Status emit(std::string_view event, const std::string& payload_json) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), payload_json});
    return {};
  }
  void set_tray_tooltip(const std::string& text) override {
    std::lock_guard lock(mutex);
    tooltips.push_back(text);
  }
  void set_tray_icon(const TrayImage& image) override {
    std::lock_guard lock(mutex);
    icons.push_back(image);
  }
  void show_window() override { ++shown; }
  void hide_panel_window() override { ++panel_hidden; }
  void set_panel_height(double height) override { panel_heights.push_back(height); }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    notifications.emplace_back(title, body);
  }
  // Records the code and returns, so the test process goes on and can check it.
  void exit(int code) override { exit_code = code; }

  // Returns copies made under the lock, so the result stays valid while further events are added.
  std::vector<Event> events_named(std::string_view name) const {
    std::lock_guard lock(mutex);
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
};

class FakeAutostart final : public Autostart {
 public:
  bool enabled = false;
  // Makes only the query fail; `enable` and `disable` still succeed and still change `enabled`.
  bool fail_query = false;
  // Counts calls to `enable`, including those made when it is already enabled.
  int enables = 0;
  Result<bool> is_enabled() override {
    if (fail_query) return other_error("autostart: unreadable");
    return enabled;
  }
  Status enable() override {
    ++enables;
    enabled = true;
    return {};
  }
  Status disable() override {
    enabled = false;
    return {};
  }
};

class FakeOpener final : public platform::UrlOpener {
 public:
  std::vector<std::string> opened;
  Status open(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

class FakeClipboard final : public Clipboard {
 public:
  std::optional<std::string> content;
  bool answer_later = false;  // requests wait in `held` for the test to answer them
  std::vector<TextAnswer> held;
  void request_text(TextAnswer answer) override {
    if (answer_later) {
      // The callback is moved out of reach of the caller, so the request stays open until the test
      // invokes the stored answer itself.
      held.push_back(std::move(answer));
    } else {
      answer(content);
    }
  }
};

class FakeUpdater final : public Updater {
 public:
  asio::awaitable<Result<nlohmann::json>> check_update() override {
    // nlohmann reads a braced list of pairs that each start with a string as an object, so this is
    // an object with two members and not an array.
    co_return nlohmann::json{{"notes", nullptr}, {"version", "0.2.0"}};
  }
  asio::awaitable<Result<nlohmann::json>> install_update() override {
    // Installing ends in an error, although `check_update` above reports a version.
    co_return other_error("update: no package");
  }
};

class FakeGoogle final : public GoogleSignIn {
 public:
  asio::awaitable<Result<nlohmann::json>> sign_in() override {
    // Ends at once with code 0, without opening a browser or touching the network.
    co_return nlohmann::json{{"body", "cancelled"}, {"code", 0}};
  }
};

// Answers each request through `answer` and records it. `hang` makes every request wait on the
// clock for an hour (a service that does not answer).
class FakeService final : public ServiceClient {
 public:
  explicit FakeService(rt::Clock& clock) : clock_(clock) {}

  // Replaceable per test. Until then each request, whatever its command, is answered as a
  // successful "disconnected".
  std::function<Result<win::Response>(const win::Request&)> answer = [](const win::Request&) {
    return Result<win::Response>(win::Response{.ok = true, .state = "disconnected"});
  };
  bool hang = false;

  asio::awaitable<Result<win::Response>> request(const win::Request& request) override {
    {
      // The lock lives in its own block so that it is released before the coroutine can suspend
      // below.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // The request is already recorded here, so a test can see it while it hangs. `answer` is
    // consulted after the wait, so a replacement made in the meantime takes effect.
    if (hang) co_await clock_.sleep_for(std::chrono::hours(1));
    co_return answer(request);
  }

  // Answers "status" with `state` (none: a reply without "state"); everything else "ok".
  void answer_status(std::optional<std::string> state) {
    answer = [state = std::move(state)](const win::Request& r) -> Result<win::Response> {
      win::Response reply{.ok = true};
      // Only a status request gets the state; a connect, for example, gets ok with no state.
      if (std::holds_alternative<win::Request::Status>(r.cmd)) reply.state = state;
      return reply;
    };
  }
  void fail_all() {
    // An error stands for an exchange that failed, which callers treat differently from a reply
    // with ok=false.
    answer = [](const win::Request&) -> Result<win::Response> {
      return Error(ErrorKind::NotConnected, "No such file or directory (os error 2)");
    };
  }

  std::vector<win::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The commands sent, in order: "connect", "disconnect", "status", "logs".
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      // Indexed by the variant's position, so this order must match the order of the alternatives
      // in the request's `cmd`.
      static const char* names[] = {"connect", "disconnect", "status", "logs"};
      out.push_back(names[r.cmd.index()]);
    }
    return out;
  }
  // Forgets the recorded requests only; `answer` and `hang` stay as they were set.
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<win::Request> requests_;
};

// Runs one coroutine to its end on `io` (running every other ready handler too).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // An optional, so that T need not be default constructible.
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  // A context that ran out of work stays stopped, and `run_one` would return 0 at once. Restarting
  // lets one test call `run` repeatedly on the same context.
  io.restart();
  // Stops as soon as the task is done, leaving later handlers queued for the next run. A return of
  // 0 means nothing is left that could finish the task.
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("the context ran out of work before the task ended");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// A separate overload, because the one above stores its result in an optional and there is no
// optional of void.
inline void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("the context ran out of work before the task ended");
  if (failure) std::rethrow_exception(failure);
}

// A Core and an App over fakes. With a server, the Core's backend is the fake account server's.
struct TestApp {
  explicit TestApp(const fake::FakeAccountServer* server = nullptr, CoreState initial = {}) {
    // This override outlives the object unless undone, so the destructor resets it. Tests can then
    // compare against fixed English texts.
    set_ui_lang_for_tests("en");
    std::optional<win::Backend> backend;
    if (server) {
      auto made = win::make_backend(server->base_url(), server->signing_key().public_key_hex(),
                                    server->certificates().ca_pem);
      // Without a server, or if the backend cannot be made, the Core gets no backend.
      if (made) backend = std::move(*made);
    }
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_directories(service_dir());
    core = std::make_unique<Core>(data_dir(), std::move(backend), std::move(initial), device_info,
                                  protector, system, clock);
    // The App is given `*core`, so the Core has to be built first.
    app = std::make_unique<App>(
        App{*core, shell, autostart, service, opener, clipboard, updater, google,
            AppPaths{data_dir(), service_dir(), dir.path() / "pipe.sock"}, io.get_executor()});
  }
  ~TestApp() { set_ui_lang_for_tests(std::nullopt); }

  std::filesystem::path data_dir() const { return dir.path() / "data"; }
  std::filesystem::path service_dir() const { return dir.path() / "service"; }

  // Passes on whatever the callable returns, which lets a test both change the state and read a
  // value from it.
  template <class F>
  decltype(auto) state(F&& f) {
    return core->with_state(std::forward<F>(f));
  }
  void set_conn(std::uint8_t conn) {
    core->with_state([&](CoreState& s) { s.conn = conn; });
  }
  std::uint8_t conn() {
    return core->with_state([](CoreState& s) { return s.conn; });
  }

  // Members are destroyed in reverse order: the App goes first, then the Core, then the fakes they
  // use, and the folder last.
  TempDir dir;
  rt::ManualClock clock;
  asio::io_context io;
  FakeDeviceInfo device_info;
  platform::FileModeProtector protector;
  FakeSystem system;
  FakeShell shell;
  FakeAutostart autostart;
  // Keeps a reference to `clock`, which therefore has to be declared above it.
  FakeService service{clock};
  FakeOpener opener;
  FakeClipboard clipboard;
  FakeUpdater updater;
  FakeGoogle google;
  std::unique_ptr<Core> core;
  std::unique_ptr<App> app;
};

}  // namespace zq::app::testing
