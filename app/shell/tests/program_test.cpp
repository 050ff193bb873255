// The real `orlune` program under Xvfb inside its own D-Bus session: both pages load and pass the
// shell's self-check (bridge round trip, event, local storage kept between runs, the content
// security policy, navigation kept on the app), a snapshot of each window is kept in
// <build>/app-artifacts/, and a second launch hands over to the running instance and ends with 0.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/asset_table.hpp"
#include "platform/testing/files.hpp"

extern char** environ;

namespace zq::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path PROGRAM = fs::path(ORLUNE_BINARY_DIR) / "app" / "bin" / "orlune";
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

// A child in a process group of its own, so that everything it starts ends with it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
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
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<Child> child_;
  std::string display_;
};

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

  std::vector<std::string> environment(const std::optional<fs::path>& probe) const {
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
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(std::string(k).append("=").append(v));
    return env;
  }

  // One probed run; its findings.
  nlohmann::json probe_run(const fs::path& out) {
    fs::remove_all(out);
    Child program({"dbus-run-session", "--", PROGRAM.string()}, environment(out));
    EXPECT_TRUE(program.started());
    const auto status = program.wait(180s);
    EXPECT_EQ(status, std::optional<int>(0)) << read_file(out / "result.json");
    return nlohmann::json::parse(read_file(out / "result.json"), nullptr, false);
  }

  std::string app_log() const { return read_file(root_ / "data" / "orlune" / "app.log"); }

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

}  // namespace
}  // namespace zq::app
