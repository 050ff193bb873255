// The real `orlune` program under Xvfb inside its own D-Bus session: its test variant
// `orlune-probe` loads both pages and passes the shell's self-check (bridge round trip, event,
// local storage kept between runs, the content security policy, navigation kept on the app), a
// snapshot of each window is kept in <build>/app-artifacts/; a second launch of `orlune` hands over
// to the running instance and ends with 0, also while other processes hold silent connections.
// On a session with a desktop's services: an indicator host (a StatusNotifierWatcher written for
// the test) shows the tray item, its menu, and the panel on activation; a notification server
// answers the program's notification; the pages read the text another program put on the
// clipboard.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/asset_table.hpp"
#include "platform/testing/files.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace zq::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path PROGRAM = fs::path(ORLUNE_BINARY_DIR) / "app" / "bin" / "orlune";
const fs::path PROBE_PROGRAM = fs::path(ORLUNE_BINARY_DIR) / "app" / "shell" / "orlune-probe";
const fs::path ARTIFACTS = fs::path(ORLUNE_BINARY_DIR) / "app-artifacts";

using platform::testing::read_file;

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A list of texts as exec takes it: pointers into the texts, then a null pointer.
std::vector<char*> c_list(const std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (const auto& t : texts) list.push_back(const_cast<char*>(t.c_str()));
  list.push_back(nullptr);
  return list;
}

// The first line a server writes to the pipe `fd` (its address or display), waiting up to 10 s.
std::string first_line(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  ::close(fd);
  return line;
}

// A child in a process group of its own, so that everything it starts ends with it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto args = c_list(argv), envp = c_list(env);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Child() { stop(); }
  bool started() const { return pid_ > 0; }

  // The exit status, or nothing when it has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::kill(-pid_, SIGKILL);  // anything left in its group
        pid_ = -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    return status_;
  }
  void terminate() {
    if (pid_ > 0) ::kill(-pid_, SIGTERM);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!wait(5s)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An X server of its own on a free display number.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // The display number arrives on the pipe's write end, which the server inherits.
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    child_.emplace(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1280x1024x24", "-nolisten", "tcp", "-nolisten", "unix"},
        env);
    ::close(fds[1]);
    const std::string number = first_line(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<Child> child_;
  std::string display_;
};

// A D-Bus session bus of its own; programs reach it through DBUS_SESSION_BUS_ADDRESS.
class DbusSession {
 public:
  explicit DbusSession(const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    child_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                            "--print-address=" + std::to_string(fds[1])},
                   env);
    ::close(fds[1]);
    address_ = first_line(fds[0]);
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<Child> child_;
  std::string address_;
};

// Runs a program to its end; its standard output.
std::string output_of(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  auto args = c_list(argv), envp = c_list(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// Waits up to `limit` for `done`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(PROGRAM)) GTEST_SKIP() << "the program is not built";
    if (!on_path("Xvfb") || !on_path("dbus-run-session"))
      GTEST_SKIP() << "Xvfb or dbus-run-session missing";
    root_ = fs::temp_directory_path() / ("orlune-program-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"run", "data", "config", "cache", "home", "service"})
      fs::create_directories(root_ / d);
    ::chmod((root_ / "run").c_str(), 0700);
    xvfb_.emplace();
    if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb did not start";
  }
  void TearDown() override {
    xvfb_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> environment(const std::optional<fs::path>& probe,
                                       const std::string& bus = {}) const {
    std::map<std::string, std::string> vars;
    for (const char* keep : {"PATH", "LANG", "LC_ALL"}) {
      if (const char* v = std::getenv(keep)) vars[keep] = v;
    }
    vars["DISPLAY"] = xvfb_->display();
    vars["HOME"] = (root_ / "home").string();
    vars["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    vars["XDG_DATA_HOME"] = (root_ / "data").string();
    vars["XDG_CONFIG_HOME"] = (root_ / "config").string();
    vars["XDG_CACHE_HOME"] = (root_ / "cache").string();
    // Every outside address points at this machine: no service, no update server.
    vars["ORLUNE_SOCKET"] = (root_ / "no-service.sock").string();
    vars["ORLUNE_DATA_DIR"] = (root_ / "service").string();
    vars["ORLUNE_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
    // The toolkit's own allocations live until exit; only the program's faults count here.
    vars["ASAN_OPTIONS"] = "detect_leaks=0";
    vars["NO_AT_BRIDGE"] = "1";
    if (probe) vars["ORLUNE_SHELL_PROBE"] = probe->string();
    if (!bus.empty()) {
      vars["DBUS_SESSION_BUS_ADDRESS"] = bus;
      vars["LC_ALL"] = "C.UTF-8";  // the menu's texts in English
    }
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(std::string(k).append("=").append(v));
    return env;
  }

  // One probed run; its findings.
  nlohmann::json probe_run(const fs::path& out) {
    fs::remove_all(out);
    Child program({"dbus-run-session", "--", PROBE_PROGRAM.string()}, environment(out));
    EXPECT_TRUE(program.started());
    const auto status = program.wait(180s);
    EXPECT_EQ(status, std::optional<int>(0)) << read_file(out / "result.json");
    return nlohmann::json::parse(read_file(out / "result.json"), nullptr, false);
  }

  std::string app_log() const { return read_file(root_ / "data" / "orlune" / "app.log"); }

  bool set_up_done() const { return app_log().find("setup done") != std::string::npos; }

  fs::path root_;
  std::optional<Xvfb> xvfb_;
};

TEST_F(ProgramTest, PagesLoadTalkToTheNativeSideAndKeepTheirStorage) {
  if (asset_entries().empty()) GTEST_SKIP() << "the program was built without the front-end";
  const auto first = probe_run(root_ / "probe-1");
  const auto second = probe_run(ARTIFACTS);
  ASSERT_TRUE(first.is_object() && second.is_object());
  for (const char* page : {"main", "panel"}) {
    SCOPED_TRACE(page);
    const auto& r = second[page];
    ASSERT_TRUE(r.is_object()) << second.dump(2);
    EXPECT_EQ(r["bridge"], "object");
    EXPECT_EQ(r["bridge_kept"], true);
    // A command's round trip; an unknown command's rejection is a plain text; no key, no call.
    EXPECT_EQ(r["snapshot_state"], "no_service");
    EXPECT_EQ(r["snapshot_version"], "0.1.7");
    EXPECT_EQ(r["unknown"], "Command no_such_command not found");
    EXPECT_EQ(r["forged"], R"({"error":"bridge: message refused"})");
    // The event sent through the shell arrived.
    EXPECT_EQ(r["event_state"], "no_service");
    // Local storage outlives the process (the first run stored it).
    EXPECT_EQ(first[page]["stored_before"], nullptr);
    EXPECT_TRUE(r["stored_before"].is_string());
    // The policy: no inline script, own and data: images only, no request off the origin.
    EXPECT_EQ(r["inline_ran"], false);
    EXPECT_EQ(r["img_own"], "loaded");
    EXPECT_EQ(r["img_data"], "loaded");
    const std::string violations = r["violations"].dump();
    EXPECT_NE(violations.find("img-src http://127.0.0.1:9/blocked.png"), std::string::npos)
        << violations;
    EXPECT_NE(violations.find("connect-src http://127.0.0.1:9/blocked"), std::string::npos)
        << violations;
    EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
    // The page's own files: its font, and navigation that stays on the application.
    EXPECT_NE(r["font"].get<std::string>().find("Geist"), std::string::npos);
    EXPECT_EQ(r["location_after"], r["location"]);
  }
  EXPECT_EQ(second["main"]["location"], "orlune://app/index.html");
  EXPECT_EQ(second["panel"]["location"], "orlune://app/panel.html");

  // Both windows shown where they belong on the 1280 x 1024 screen, and a snapshot of each kept.
  const auto& main = second["geometry"]["main"];
  EXPECT_EQ(main["x"], 1280 - 420 - 14);
  EXPECT_EQ(main["y"], 1024 - 860 - 12);
  // The panel above an icon near the right edge: 12 pixels inside the right and bottom edges, its
  // height the one the page asked for.
  const auto& panel = second["geometry"]["panel"];
  EXPECT_EQ(panel["width"], 320);
  EXPECT_EQ(panel["visible"], true);
  EXPECT_EQ(panel["x"], 1280 - 320 - 12);
  EXPECT_EQ(panel["y"].get<int>() + panel["height"].get<int>(), 1024 - 12);
  for (const char* page : {"main", "panel"}) {
    EXPECT_EQ(second["snapshots"][page], true);
    EXPECT_GT(fs::file_size(ARTIFACTS / (std::string(page) + ".png")), 1000u);
  }
}

TEST_F(ProgramTest, ASecondLaunchHandsOverAndEnds) {
  Child first({"dbus-run-session", "--", PROGRAM.string(), "--autostart"},
              environment(std::nullopt));
  ASSERT_TRUE(first.started());
  // Ready once set-up is done; started with --autostart, nothing is shown yet.
  for (int i = 0; i < 1200 && app_log().find("setup done") == std::string::npos; ++i) {
    ASSERT_FALSE(first.wait(0ms)) << "the first instance ended early";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(app_log().find("setup done"), std::string::npos);
  EXPECT_EQ(app_log().find("show_window"), std::string::npos);

  // Processes that connect to the instance's socket and stay silent hold up nobody: each would
  // have cost the UI thread two seconds, one after the other, and the launch below five.
  std::vector<platform::UniqueFd> silent;
  for (int i = 0; i < 6; ++i) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (root_ / "run" / "orlune" / "instance.sock").string();
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(std::move(fd));
  }

  // Without a D-Bus session or a display: a second launch needs neither.
  auto env = environment(std::nullopt);
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  Child second({PROGRAM.string(), "--autostart"}, env);
  EXPECT_EQ(second.wait(60s), std::optional<int>(0));
  for (int i = 0; i < 200 && app_log().find("show_window") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(app_log().find("show_window"), std::string::npos) << app_log();
  EXPECT_FALSE(first.wait(0ms)) << "the first instance must keep running";

  first.terminate();
  EXPECT_TRUE(first.wait(30s));
}

// The panel's window as xdotool sees it: its place and size, when exactly one "Orlune" window is
// visible (started with --autostart, "main" stays hidden).
struct Shown {
  int x = 0, y = 0, width = 0, height = 0;
};

class DesktopSessionTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"dbus-daemon", "gdbus", "xdotool"}) {
      if (!on_path(tool)) GTEST_SKIP() << tool << " missing";
    }
    bus_.emplace(environment(std::nullopt));
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
  }
  void TearDown() override {
    bus_.reset();
    ProgramTest::TearDown();
  }
  std::vector<std::string> env() const { return environment(std::nullopt, bus_->address()); }
  std::string run(const std::vector<std::string>& argv) const { return output_of(argv, env()); }

  std::optional<Shown> shown_panel() const {
    std::stringstream ids(run({"xdotool", "search", "--onlyvisible", "--name", "^Orlune$"}));
    std::vector<std::string> visible;
    for (std::string id; ids >> id;) visible.push_back(id);
    if (visible.size() != 1) return std::nullopt;
    const std::string geometry = run({"xdotool", "getwindowgeometry", visible[0]});
    std::smatch m;
    static const std::regex form(R"(Position: (-?\d+),(-?\d+)[^]*Geometry: (\d+)x(\d+))");
    if (!std::regex_search(geometry, m, form)) return std::nullopt;
    return Shown{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  }

  std::optional<DbusSession> bus_;
};

TEST_F(DesktopSessionTest, AnIndicatorHostShowsTheItemAndItsActivationOpensThePanel) {
  const fs::path host_dir = root_ / "host";
  fs::create_directories(host_dir);
  // Debian's own interpreter, which has its python3-dbus and python3-gi.
  const std::vector<std::string> host_command = {
      "/usr/bin/python3",
      (fs::path(ORLUNE_SOURCE_DIR) / "app" / "shell" / "tests" / "indicator_host.py").string(),
      host_dir.string()};
  if (::access(host_command[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::optional<Child> host(std::in_place, host_command, env());
  ASSERT_TRUE(eventually([&] { return fs::exists(host_dir / "ready"); }))
      << "the indicator host did not start (python3-dbus, python3-gi)";

  Child program({PROGRAM.string(), "--autostart"}, env());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(eventually([&] { return set_up_done(); }, 120s)) << app_log();
  // Registration: the item's own bus name, at the usual path.
  ASSERT_TRUE(eventually([&] { return !read_file(host_dir / "registered").empty(); }));
  std::stringstream registered(read_file(host_dir / "registered"));
  std::string name, path;
  registered >> name >> path;
  EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-")) << name;
  EXPECT_EQ(path, "/StatusNotifierItem");

  // The item is no menu: the host's primary click activates it. It draws the rendered icon.
  const std::string props =
      run({"gdbus", "call", "--session", "-d", name, "-o", path, "-m",
           "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
  EXPECT_NE(props.find("'ItemIsMenu': <false>"), std::string::npos) << props;
  EXPECT_NE(props.find("'Menu': <objectpath '/StatusNotifierItem/menu'>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(props, std::regex(R"('Title': <['"]Orlune)"))) << props;
  EXPECT_NE(props.find("'IconPixmap': <[(32, 32, [byte 0x"), std::string::npos);

  // The menu, with the panel's entry first, for hosts that open the menu on every click.
  const std::string layout =
      run({"gdbus", "call", "--session", "-d", name, "-o", "/StatusNotifierItem/menu", "-m",
           "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  std::vector<std::string> labels;
  // GVariant text: a label with an apostrophe comes in double quotes.
  static const std::regex label(R"re('label': <(?:'([^']*)'|"([^"]*)")>)re");
  for (std::sregex_iterator it(layout.begin(), layout.end(), label), end; it != end; ++it)
    labels.push_back((*it)[1].matched ? (*it)[1] : (*it)[2]);
  // The power entry and the status line follow the service's state (none runs here).
  ASSERT_EQ(labels.size(), 6u) << layout;
  EXPECT_EQ(labels[0], "Open the panel");
  EXPECT_EQ(labels[3], "Open Orlune");
  EXPECT_EQ(labels[5], "Quit Orlune");
  EXPECT_NE(layout.find("'toggle-type': <'checkmark'>"), std::string::npos);
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(layout, entry,
                                std::regex(R"(\((\d+), \{[^}]*'label': <'Open the panel'>)")));
  const std::string panel_entry = entry[1];

  const auto activate = [&](int x, int y) {
    run({"gdbus", "call", "--session", "-d", name, "-o", path, "-m",
         "org.kde.StatusNotifierItem.Activate", std::to_string(x), std::to_string(y)});
  };
  EXPECT_FALSE(shown_panel()) << "started with --autostart, nothing is shown";
  // Activation at a click near the bottom right: the panel opens above that point, 12 pixels
  // inside the work area's bottom edge, at the height its page asked for.
  activate(1000, 1010);
  std::optional<Shown> panel;
  ASSERT_TRUE(eventually([&] { return (panel = shown_panel()) && panel->height != 520; }))
      << "the panel did not open at its page's height";
  EXPECT_EQ(panel->x, 1000 - 320 / 2);
  EXPECT_EQ(panel->width, 320);
  EXPECT_EQ(panel->y + panel->height, 1024 - 12);
  // A second activation closes it.
  activate(1000, 1010);
  EXPECT_TRUE(eventually([&] { return !shown_panel(); }));

  // The menu's entry opens it at the pointer, which is where the user just clicked.
  run({"xdotool", "mousemove", "300", "1000"});
  run({"gdbus", "call", "--session", "-d", name, "-o", "/StatusNotifierItem/menu", "-m",
       "com.canonical.dbusmenu.Event", panel_entry, "clicked", "<0>", "0"});
  ASSERT_TRUE(eventually([&] { return (panel = shown_panel()).has_value(); }));
  EXPECT_EQ(panel->x, 300 - 320 / 2);

  // A restarted indicator host hears of the item again.
  host.reset();
  fs::remove(host_dir / "registered");
  host.emplace(host_command, env());
  EXPECT_TRUE(eventually([&] { return !read_file(host_dir / "registered").empty(); }));
  EXPECT_TRUE(read_file(host_dir / "registered").starts_with(name + " "));

  EXPECT_FALSE(program.wait(0ms)) << "the program ended";
  program.terminate();
  EXPECT_EQ(program.wait(30s), std::optional<int>(0));
}

// The notification server a desktop runs (Debian's notification-daemon) answers the program's
// notification, and the pages read the text another program put on the clipboard.
TEST_F(DesktopSessionTest, ANotificationServerAnswersAndThePagesReadTheClipboard) {
  if (asset_entries().empty()) GTEST_SKIP() << "the program was built without the front-end";
  const std::string server = "/usr/lib/notification-daemon/notification-daemon";
  if (::access(server.c_str(), X_OK) != 0 || !on_path("xclip") || !on_path("dbus-monitor"))
    GTEST_SKIP() << "notification-daemon, xclip or dbus-monitor missing";
  Child notifications({server}, env());
  ASSERT_TRUE(eventually([&] {
    return run({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                "org.freedesktop.Notifications"})
        .starts_with("(true,)");
  })) << "the notification server did not start";
  const fs::path traffic = root_ / "bus.txt";
  Child monitor({"sh", "-c", "exec dbus-monitor --session > \"$0\"", traffic.string()}, env());
  ASSERT_TRUE(eventually([&] { return fs::exists(traffic) && fs::file_size(traffic) > 0; }));

  const std::string text = "Код 482913 — «paste» ✓";
  Child clipboard({"sh", "-c", "printf '%s' \"$0\" | exec xclip -quiet -selection clipboard", text},
                  env());
  ASSERT_TRUE(eventually([&] { return run({"xclip", "-o", "-selection", "clipboard"}) == text; }));

  const fs::path out = root_ / "probe";
  Child program({PROBE_PROGRAM.string()}, environment(out, bus_->address()));
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(180s), std::optional<int>(0)) << read_file(out / "result.json");
  const auto result = nlohmann::json::parse(read_file(out / "result.json"), nullptr, false);
  ASSERT_TRUE(result.is_object());
  for (const char* page : {"main", "panel"}) EXPECT_EQ(result[page]["clipboard"], text) << page;

  // The Notify call with the program's text, and the server's answer to that very call: an id.
  std::string seen;
  std::smatch call, answer;
  const std::regex notify(
      R"(method call [^\n]* serial=(\d+) [^\n]*member=Notify\n((?:   [^\n]*\n)*))");
  ASSERT_TRUE(eventually([&] {
    seen = read_file(traffic);
    for (std::sregex_iterator it(seen.begin(), seen.end(), notify), end; it != end; ++it) {
      if ((*it)[2].str().find("The shell checks its notifications.") == std::string::npos) continue;
      call = *it;
      const std::regex reply("method return [^\\n]* reply_serial=" + call[1].str() +
                             "\\n   uint32 (\\d+)");
      return std::regex_search(seen, answer, reply);
    }
    return false;
  })) << seen;
  EXPECT_NE(call[2].str().find("string \"Orlune\""), std::string::npos) << call[2];
  EXPECT_GT(std::stoul(answer[1]), 0u);
}

TEST(ShippedProgram, CarriesNoSelfCheck) {
  const std::string program = read_file(PROGRAM);
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program.find("ORLUNE_SHELL_PROBE"), std::string::npos);
  EXPECT_NE(read_file(PROBE_PROGRAM).find("ORLUNE_SHELL_PROBE"), std::string::npos);
}

}  // namespace
}  // namespace zq::app
