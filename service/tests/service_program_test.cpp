/*
 * Drives program_main with recorded hooks, and then the built program as a real process. The first
 * group runs install, uninstall and service in a temporary unit folder, where systemctl calls,
 * sleeps and output are captured and a test picks each command's exit status. The second group
 * starts the console role, waits until its socket answers, talks to it as a client and ends it
 * with a signal. Exit code, output and marker files then show how the run ended.
 */
#include "service/service_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/tests/e2e/programs.hpp"
#include "platform/testing/files.hpp"
#include "service/tests/test_support.hpp"

namespace zq::win {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

using platform::testing::read_file;

// program_main with recorded commands, sleeps and output.
struct ProgramRun {
  test::TempDir dir;
  std::map<std::string, std::string> environment;
  Strings commands;
  // Gives the exit status of each recorded command; by default they all succeed.
  std::function<int(const Strings&)> answer = [](const Strings&) { return 0; };
  std::vector<std::chrono::milliseconds> sleeps;
  std::ostringstream out, err;

  // Points the unit folder at the temporary directory, so that install and uninstall work on
  // unit() and not on the machine's own systemd units.
  ProgramRun() { environment["ORLUNE_UNIT_DIR"] = dir.path().string(); }
  fs::path unit() const { return dir / "orlune.service"; }

  // Output is cleared for each call, but commands and sleeps pile up over calls on the same
  // object. A test that calls twice has to clear them itself to see the second call alone.
  int operator()(const Strings& args) {
    out.str("");
    err.str("");
    ProgramHooks hooks;
    hooks.out = &out;
    hooks.err = &err;
    // An unset variable gives null and one set to nothing gives "". The difference matters: an
    // empty ORLUNE_GROUP is written to the unit, an unset one is not.
    hooks.environment = [this](const char* name) -> const char* {
      auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second.c_str();
    };
    hooks.run_command = [this](const Strings& argv) {
      std::string line;
      // Arguments are joined with single spaces, so the recorded line no longer shows where one
      // argument ends and the next begins.
      for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
      commands.push_back(line);
      return answer(argv);
    };
    // Records the wait without waiting, so a test that polls until the limit still finishes at
    // once.
    hooks.sleep = [this](std::chrono::milliseconds duration) { sleeps.push_back(duration); };
    // The space in the folder name makes the ExecStart line of the unit need quotes.
    hooks.program_path = [] {
      return Result<fs::path>(fs::path("/opt/Orlune Service/orlune-service"));
    };
    return program_main(args, hooks);
  }
};

TEST(ServiceProgram, AnUnknownCommandShowsTheUsage) {
  // Command names are case-sensitive, and "run" is not one of them. The service role is accepted
  // too, though the usage text leaves it out.
  for (const Strings& args :
       {Strings{}, Strings{"Install"}, Strings{"help"}, Strings{"run"}, Strings{""}}) {
    ProgramRun run;
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(run.err.str(),
              "orlune-service: usage: orlune-service install | uninstall | console\n");
    EXPECT_EQ(run.out.str(), "");
    EXPECT_TRUE(run.commands.empty());
  }
}

TEST(ServiceProgram, InstallWritesTheUnitAndStartsItOnce) {
  ProgramRun run;
  run.environment["ORLUNE_DATA_DIR"] = "/srv/orlune data";
  // The root group exists already, so no groupadd comes before the systemctl commands.
  run.environment["ORLUNE_GROUP"] = "root";
  EXPECT_EQ(run({"install", "ignored"}), 0);
  EXPECT_EQ(run.out.str(), "installed and started\n");
  EXPECT_EQ(run.commands, (Strings{"systemctl daemon-reload", "systemctl enable orlune.service",
                                   "systemctl start orlune.service"}));
  const std::string unit = read_file(run.unit());
  // The whole text is compared, so a changed or reordered line fails here. StartLimitIntervalSec=0
  // turns off systemd's limit on start attempts, so a service that keeps failing is started again
  // every 5 seconds without end.
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Orlune: the secure connection on this computer\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/Orlune Service/orlune-service\" service\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "Environment=\"ORLUNE_DATA_DIR=/srv/orlune data\"\n"
            "Environment=\"ORLUNE_GROUP=root\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // Installing over an existing registration fails and changes nothing.
  run.commands.clear();
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(run.err.str(), "orlune-service: IO error in winapi call\n");
  EXPECT_TRUE(run.commands.empty());
  EXPECT_EQ(read_file(run.unit()), unit);
}

TEST(ServiceProgram, TheUnitKeepsEverySettingAsGiven) {
  ProgramRun run;
  // "$" means nothing to Environment=, "%" starts a specifier; an empty group means root only.
  run.environment["ORLUNE_DATA_DIR"] = "/srv/$HOME/100%/a\\b \"c\"";
  run.environment["ORLUNE_GROUP"] = "";
  run.environment["ORLUNE_SOCKET"] = "";  // empty: the default, nothing to keep
  EXPECT_EQ(run({"install"}), 0);
  const std::string unit = read_file(run.unit());
  // Inside the quotes "%" becomes "%%", a backslash is doubled and a quote gets a backslash, while
  // "$" stays as it is. The blank line straight after the group shows that no further setting
  // follows.
  EXPECT_NE(unit.find("Environment=\"ORLUNE_DATA_DIR=/srv/$HOME/100%%/a\\\\b \\\"c\\\"\"\n"
                      "Environment=\"ORLUNE_GROUP=\"\n\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("ORLUNE_SOCKET"), std::string::npos);
  EXPECT_EQ(run.commands.front(), "systemctl daemon-reload");  // no group to create
}

TEST(ServiceProgram, InstallStopsAtAFailingStepWithoutUndoingTheOthers) {
  ProgramRun run;
  run.environment["ORLUNE_GROUP"] = "orlune-test-no-such-group";
  // Fails "systemctl start" alone. The group does not exist, so groupadd runs first, and its
  // second argument, "--system", does not match.
  run.answer = [](const Strings& argv) { return argv.size() > 1 && argv[1] == "start" ? 5 : 0; };
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(run.err.str(), "orlune-service: IO error in winapi call\n");
  EXPECT_EQ(run.commands,
            (Strings{"groupadd --system orlune-test-no-such-group", "systemctl daemon-reload",
                     "systemctl enable orlune.service", "systemctl start orlune.service"}));
  // The unit stays on disk after the failure, so a plain second install would be refused as
  // already registered.
  EXPECT_TRUE(fs::exists(run.unit()));
}

TEST(ServiceProgram, ExecStartQuotesPathsThatNeedIt) {
  // Whitespace or a quote puts the path in quotes; other characters are escaped without them.
  // Unlike in Environment=, "$" is doubled here, because systemd expands variables in ExecStart. A
  // tab becomes \t inside quotes, while a bell becomes \x07 with none.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/orlune-service", "/usr/bin/orlune-service"},
      {"/opt/My Apps/orlune-service", "\"/opt/My Apps/orlune-service\""},
      {"/opt/a\"b/c", "\"/opt/a\\\"b/c\""},
      {"/opt/100%/$HOME\\x", "/opt/100%%/$$HOME\\\\x"},
      {"/opt/tab\there", "\"/opt/tab\\there\""},
      {"/opt/bell\a", "/opt/bell\\x07"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(exec_start_path(path), expected) << path;
}

TEST(ServiceProgram, UninstallStopsWaitsAndRemoves) {
  ProgramRun run;
  EXPECT_EQ(run({"uninstall"}), 1);  // nothing installed
  EXPECT_EQ(run.err.str(), "orlune-service: IO error in winapi call\n");

  // The content does not matter; a unit file has to exist for uninstall to go ahead.
  std::ofstream(run.unit()) << "unit";
  int active_answers = 0;
  // Active at first, stopped after the third poll.
  run.answer = [&](const Strings& argv) {
    // The first three is-active calls answer 0, active, and the fourth answers 3. Call one leads
    // to the stop, calls two and three are each followed by a 200 ms sleep, and call four ends the
    // wait, which gives the two sleeps checked below.
    return argv[1] == "is-active" ? (++active_answers <= 3 ? 0 : 3) : 0;
  };
  run.commands.clear();
  EXPECT_EQ(run({"uninstall"}), 0);
  EXPECT_EQ(run.out.str(), "removed\n");
  EXPECT_EQ(run.commands, (Strings{"systemctl is-active --quiet orlune.service",
                                   "systemctl stop --no-block orlune.service",
                                   "systemctl is-active --quiet orlune.service",
                                   "systemctl is-active --quiet orlune.service",
                                   "systemctl is-active --quiet orlune.service",
                                   "systemctl disable orlune.service", "systemctl daemon-reload"}));
  EXPECT_EQ(run.sleeps, (std::vector<std::chrono::milliseconds>{200ms, 200ms}));
  EXPECT_FALSE(fs::exists(run.unit()));
}

TEST(ServiceProgram, UninstallGivesUpWaitingForAServiceThatIgnoresTheStop) {
  ProgramRun run;
  std::ofstream(run.unit()) << "unit";
  run.answer = [](const Strings&) { return 0; };  // always active
  EXPECT_EQ(run({"uninstall"}), 0);
  EXPECT_EQ(run.out.str(), "removed\n");
  // The wait is capped at 50 sleeps, about 10 seconds at 200 ms each. After that the service is
  // disabled and its unit removed although it still reports active.
  EXPECT_EQ(run.sleeps.size(), 50u);
  EXPECT_EQ(run.commands.back(), "systemctl daemon-reload");
  EXPECT_FALSE(fs::exists(run.unit()));
}

TEST(ServiceProgram, TheServiceRoleRunsOnlyUnderSystemd) {
  ProgramRun run;
  // INVOCATION_ID, which systemd sets for the processes it starts, is absent from this
  // environment. The next test sets it and gets past this check.
  EXPECT_EQ(run({"service"}), 1);
  EXPECT_EQ(run.err.str(), "orlune-service: IO error in winapi call\n");
}

TEST(ServiceProgram, AServiceRunThatFailsExitsNonZeroForSystemdToRestartIt) {
  ProgramRun run;
  const fs::path open_folder = run.dir / "open";
  // The mode is set separately because create_directory is subject to the umask, which would
  // normally take away the write permission for others that this test needs.
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  run.environment["INVOCATION_ID"] = "test";
  run.environment["ORLUNE_DATA_DIR"] = run.dir.path().string();
  run.environment["ORLUNE_SOCKET"] = (open_folder / "orlune.sock").string();
  // Exit code 1 is what makes Restart=on-failure in the unit take effect; a return of 0 would
  // leave the service stopped.
  EXPECT_EQ(run({"service"}), 1);
  EXPECT_EQ(run.err.str(),
            fmt::format("orlune-service: control pipe folder {}: must be a folder of root that "
                        "others cannot write\n",
                        open_folder.string()));
  // The folder is refused before a socket is created in it.
  EXPECT_FALSE(fs::exists(open_folder / "orlune.sock"));
}

// The real program in a process of its own, with its standard output captured.
class ServiceProcess : public e2e::BackgroundProgram {
 public:
  // Both helpers are static because they run to build the base class's arguments, before this
  // object exists.
  ServiceProcess(const test::TempDir& dir, Strings args)
      : e2e::BackgroundProgram(command(std::move(args)), environment(dir)) {}

 private:
  static Strings command(Strings args) {
    args.insert(args.begin(), std::string(ORLUNE_BINARY_DIR) + "/service/bin/orlune-service");
    return args;
  }
  static Strings environment(const test::TempDir& dir) {
    Strings environment = {
        "ORLUNE_DATA_DIR=" + dir.path().string(), "ORLUNE_SOCKET=" + (dir / "orlune.sock").string(),
        "ORLUNE_GROUP=", "ORLUNE_PROBE_RESOLVERS=127.0.0.1:9", "PATH=/usr/bin:/bin",
        // the real engine and routes refuse to change this machine's own network
        "ORLUNE_NETNS_GUARD=1"};
    // Sanitizer options are passed on when the test itself has them, so the child runs under the
    // same settings.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      environment.push_back(std::string("ASAN_OPTIONS=") + asan);
    return environment;
  }
};

TEST(ServiceProgram, ConsoleRunsUntilCtrlCAndPrintsTheLogOfTheRun) {
  test::TempDir dir;
  ServiceProcess service(dir, {"console"});
  ASSERT_TRUE(test::wait_for_service(dir / "orlune.sock"));
  EXPECT_TRUE(fs::exists(dir / "running"));
  test::Client client(dir / "orlune.sock");
  EXPECT_EQ(client.exchange(R"({"cmd":"status"})"), R"({"ok":true,"state":"disconnected"})");

  // SIGINT is what a terminal sends for Ctrl+C. Code 0 shows that the program handled it and left
  // in order; death by a signal would give a negative number, as with SIGKILL further down.
  auto [code, output] = service.end(SIGINT);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, " INFO service: started\n INFO service: stopped");
  EXPECT_FALSE(fs::exists(dir / "running"));
  EXPECT_FALSE(fs::exists(dir / "last-crash"));
  EXPECT_FALSE(fs::exists(dir / "orlune.sock"));
}

TEST(ServiceProgram, IdleClientsBeyondTheFileLimitDoNotEndTheService) {
  test::TempDir dir;
  ServiceProcess service(dir, {"console"});
  ASSERT_TRUE(test::wait_for_service(dir / "orlune.sock"));
  // Room for a few more files than the service has open now.
  std::size_t open_files = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(service.pid()) / "fd")) {
    ++open_files;
  }
  // With 20 files open, for example, the limit becomes 24, far below the 100 clients that follow.
  // Both the soft and the hard limit are lowered, so the service cannot raise its own again
  // without privilege.
  const rlimit limit{open_files + 4, open_files + 4};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<test::Client>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<test::Client>(dir / "orlune.sock"));
  // The server accepts what it can and waits for files; once the clients leave it answers again.
  std::this_thread::sleep_for(500ms);
  // Dropping the clients closes their connections, which lets the service free the files it needs
  // to accept again.
  idle.clear();
  EXPECT_TRUE(test::wait_for_service(dir / "orlune.sock"));
  test::Client client(dir / "orlune.sock");
  EXPECT_EQ(client.exchange(R"({"cmd":"status"})"), R"({"ok":true,"state":"disconnected"})");

  auto [code, output] = service.end(SIGINT);
  EXPECT_EQ(code, 0);
  // This warning proves that the limit was really reached; without it the test could pass with no
  // accept ever failing.
  EXPECT_NE(output.find(" WARN pipe: accept: Too many open files (os error 24); trying again"),
            std::string::npos)
      << output;
}

TEST(ServiceProgram, AKilledServiceLeavesLastCrashOnTheNextStart) {
  test::TempDir dir;
  {
    ServiceProcess service(dir, {"console"});
    ASSERT_TRUE(test::wait_for_service(dir / "orlune.sock"));
    // SIGKILL cannot be handled, so no orderly stop runs and the marker stays. last-crash is still
    // missing afterwards because it is the next start that writes it.
    EXPECT_EQ(service.end(SIGKILL).first, -SIGKILL);
  }
  EXPECT_TRUE(fs::exists(dir / "running"));
  EXPECT_FALSE(fs::exists(dir / "last-crash"));

  // The two times bracket the start. All values are cut to whole seconds, so equality has to be
  // allowed: a start at 100.2 between 100.1 and 100.9 gives 100 for all three.
  const auto before = std::chrono::system_clock::now();
  ServiceProcess service(dir, {"console"});
  ASSERT_TRUE(test::wait_for_service(dir / "orlune.sock"));
  const auto after = std::chrono::system_clock::now();
  const std::string crash = read_file(dir / "last-crash");
  // An empty string would pass the digits check below and then make stoll throw, so it is ruled
  // out first.
  ASSERT_FALSE(crash.empty());
  EXPECT_EQ(crash.find_first_not_of("0123456789"), std::string::npos) << crash;
  const auto seconds = [](auto time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  };
  EXPECT_GE(std::stoll(crash), seconds(before));
  EXPECT_LE(std::stoll(crash), seconds(after));
  EXPECT_TRUE(fs::exists(dir / "running"));

  // A second service beside the running one fails without touching its marker.
  ServiceProcess second(dir, {"console"});
  // Signal 0 delivers nothing, so the second process has to end by itself.
  auto [second_code, second_output] = second.end(0);
  EXPECT_EQ(second_code, 1);
  EXPECT_TRUE(fs::exists(dir / "running"));

  auto [code, output] = service.end(SIGTERM);
  EXPECT_EQ(code, 0);
  // The warning comes once, from this start finding the killed run's marker. SIGTERM, systemd's
  // default stop signal, gives the same orderly end as SIGINT.
  EXPECT_EQ(output,
            " INFO service: started\n WARN service: the previous run ended abnormally\n INFO "
            "service: stopped");
  EXPECT_FALSE(fs::exists(dir / "running"));
}

}  // namespace
}  // namespace zq::win
