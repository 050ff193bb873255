/*
 * Checks how the application's core starts: the program version, the paths taken from environment
 * variables, and the state read from the data folder. Variables come from a lookup function built
 * by the test, not from the process. The start tests create a core over an empty or a prepared
 * temporary folder and inspect its state.
 */
#include "app/core.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "account/app_version.hpp"
#include "app/paths.hpp"
#include "app/tests/fakes.hpp"
#include "app/version.hpp"

namespace zq::app {
namespace {

namespace fs = std::filesystem;

// A missing name gives null and a set but empty one gives "", so both cases can be tested. The
// pointers lead into the map held by the returned function and are valid while it lives.
Environment env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(StartUp, VersionIsSetOnce) {
  init_app_version();
  EXPECT_EQ(win::app_version(), "0.1.7");
  init_app_version();
  EXPECT_EQ(win::app_version(), "0.1.7");
}

TEST(StartUp, Paths) {
  // XDG_DATA_HOME goes before HOME and counts as unset when empty; with neither, the path is
  // relative.
  EXPECT_EQ(data_dir(env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}})), fs::path("/x/orlune"));
  EXPECT_EQ(data_dir(env({{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}})),
            fs::path("/home/u/.local/share/orlune"));
  EXPECT_EQ(data_dir(env({})), fs::path("orlune"));
  const AppPaths defaults = app_paths(env({}));
  EXPECT_EQ(defaults.service_dir, fs::path("/var/lib/orlune"));
  EXPECT_EQ(defaults.pipe_path, fs::path("/run/orlune/orlune.sock"));
  const AppPaths set =
      app_paths(env({{"ORLUNE_DATA_DIR", "/srv/o"}, {"ORLUNE_SOCKET", "/tmp/o.sock"}}));
  EXPECT_EQ(service_log_path(set), fs::path("/srv/o/service.log"));
  EXPECT_EQ(set.pipe_path, fs::path("/tmp/o.sock"));
}

struct Start : ::testing::Test {
  std::unique_ptr<Core> start(const fs::path& dir) {
    return create_core(dir, std::nullopt, info, protector, system, clock);
  }
  testing::TempDir tmp;
  testing::FakeDeviceInfo info;
  platform::FileModeProtector protector;
  testing::FakeSystem system;
  rt::ManualClock clock;
};

TEST_F(Start, AnEmptyFolderGivesTheInitialState) {
  // Set before the core is created, because the initial theme is read then.
  system.light = true;
  // Neither level of this path exists yet, so the start has to create both.
  const fs::path dir = tmp.path() / "a" / "orlune";
  auto core = start(dir);
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask leaves the permission bits: the folder is open to its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  core->with_state([](CoreState& s) {
    EXPECT_EQ(s.conn, 255);
    EXPECT_FALSE(s.since || s.device || s.config);
    EXPECT_EQ(s.settings, nlohmann::json::object());
    EXPECT_EQ(s.config_fetched_at, 0u);
    EXPECT_TRUE(s.light_theme);
  });
  auto backend = backend_or_err(*core);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().text(), "no backend address");
}

TEST_F(Start, WhatThePreviousRunLeftIsTakenAsItIs) {
  const fs::path dir = tmp.path() / "orlune";
  fs::create_directories(dir);
  // The byte 0xff is not valid UTF-8. The stored configuration is neither parsed nor converted at
  // the start, so it arrives unchanged.
  std::ofstream(dir / "config.json") << "arbitrary \xff bytes";
  std::ofstream(dir / "settings.json") << R"({"autostart":true})";
  // Written with the same protector the core is given, so that the core can read it back.
  ASSERT_TRUE(win::write_device_file(dir, {"id-1", "tok", "key"}, protector));
  auto core = start(dir);
  core->with_state([](CoreState& s) {
    EXPECT_EQ(s.config, "arbitrary \xff bytes");
    EXPECT_EQ(s.device, (win::DeviceIdentity{"id-1", "tok", "key"}));
    EXPECT_EQ(s.settings["autostart"], true);
  });
}

}  // namespace
}  // namespace zq::app
