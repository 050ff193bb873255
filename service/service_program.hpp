#pragma once
// The program orlune-service and its four roles, chosen by its first argument:
//
//   install    writes the systemd unit (restart on failure), enables and starts it
//   uninstall  stops the service (waiting up to 50 x 200 ms), disables and removes the unit
//   console    runs the service in the foreground until Ctrl-C, then prints the recent log lines
//   service    runs the service in the foreground under systemd until SIGTERM
//
// Settings come from the environment (the unit written by "install" carries the ones that were
// set then): ORLUNE_DATA_DIR (service log and markers, default /var/lib/orlune), ORLUNE_SOCKET
// (control pipe, default /run/orlune/orlune.sock), ORLUNE_GROUP (who may use it, default orlune),
// ORLUNE_PROBE_RESOLVERS (path check resolvers, comma-separated), ORLUNE_EXTRA_ROOTS (a PEM file
// of trust anchors the carriers accept besides the built-in roots; refused unless owned by root or
// the service and writable by nobody else), ORLUNE_RESOLV_CONF (the resolver file the engine
// changes without systemd-resolved, default /etc/resolv.conf), ORLUNE_UNIT_DIR (where the unit
// goes, default /etc/systemd/system).

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "service/engine_host.hpp"
#include "service/engine_link.hpp"
#include "service/run_routine.hpp"

namespace zq::win {

inline constexpr const char* SERVICE_NAME = "orlune";
inline constexpr const char* SERVICE_DESCRIPTION = "Orlune: the secure connection on this computer";
inline constexpr const char* USAGE = "usage: orlune-service install | uninstall | console";
// What every failure of the service manager's steps reads as; the system's code is not shown.
inline constexpr const char* SERVICE_MANAGER_FAILURE = "IO error in winapi call";

struct ProgramSettings {
  ServiceSettings service;
  EngineSettings engine;
  std::filesystem::path unit_dir = "/etc/systemd/system";
};

using Environment = std::function<const char*(const char*)>;

ProgramSettings read_settings(const Environment& environment);

// Runs a program (found on PATH) with `argv` and waits for it; its exit status, or -1 when it could
// not be started or did not exit normally. Its standard output is discarded.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;
int run_system_command(const std::vector<std::string>& argv);

// The full path of the running program.
Result<std::filesystem::path> own_program_path();

// The path of the adapter library handed to every engine start: beside the program.
Result<std::string> wintun_dll_path(const std::filesystem::path& program);

// ExecStart's first word for `path`: as it is, or in double quotes with backslash, quote, "%" and
// "$" escaped when it holds a blank, a quote or a control character.
std::string exec_start_path(const std::string& path);

// The unit file: description, ExecStart "<path> service", restart on failure after 5 s without
// a start limit, the given environment lines.
std::string unit_text(const std::filesystem::path& program,
                      const std::vector<std::string>& environment);

// Everything the program reaches outside itself; tests replace parts.
struct ProgramHooks {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  Environment environment;
  CommandRunner run_command = run_system_command;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Result<std::filesystem::path>()> program_path = own_program_path;
  EngineStarter start_engine;
  std::shared_ptr<HostNetwork> network;
  // Who has a local session; empty: the control pipe admits its group alone.
  SessionQuery sessions{};
};

// The hooks of the real program: standard streams, the process environment, real commands, the
// engine and routing table that are linked in.
ProgramHooks system_hooks();

// The process entry: `args` without the program name; returns the exit code.
int program_main(const std::vector<std::string>& args, ProgramHooks& hooks);

}  // namespace zq::win
