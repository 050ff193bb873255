#include "app/update/installer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/update/update_settings.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace zq::app {

namespace asio = boost::asio;

std::vector<std::string> default_install_command() {
  return {"pkexec", update_settings::INSTALL_HELPER};
}

Result<std::filesystem::path> write_installer(const InstallerFile& installer,
                                              const std::filesystem::path& temp_root) {
  std::string pattern = (temp_root / "orlune-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return other_error("failed to create temporary directory");
  const std::filesystem::path file = std::filesystem::path(pattern) / installer.file_name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return platform::os_error(errno);
  std::size_t done = 0;
  while (done < installer.bytes.size()) {
    const ssize_t n = ::write(fd, installer.bytes.data() + done, installer.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return platform::os_error(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return platform::os_error(errno);
  // apt reads the package as another user: the folder must let it through.
  ::chmod(pattern.c_str(), 0755);
  return file;
}

namespace {

// The child's end as an exit status.
int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

asio::awaitable<Result<int>> run_installer(std::vector<std::string> argv) {
  if (argv.empty()) co_return platform::os_error(EINVAL);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a signal meant for the application (or its terminal) leaves the install be.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) co_return platform::os_error(spawned);

  const auto executor = co_await asio::this_coro::executor;
  // The process descriptor turns readable when the child ends; only that child is reaped, so
  // other children of the process (the web views' helpers) stay their owners' business.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor ended(executor, pidfd);
    (void)co_await ended.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::as_tuple(asio::use_awaitable));
  }
  // Without process descriptors (kernels before 5.3) the child is looked at now and then.
  asio::steady_timer tick(executor);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) co_return exit_status(status);
    if (done < 0 && errno != EINTR) co_return platform::os_error(errno);
    if (done == 0) {
      tick.expires_after(std::chrono::milliseconds(200));
      (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

Status installer_outcome(int exit_status) {
  if (exit_status == 0) return {};
  if (exit_status == PKEXEC_DISMISSED || exit_status == PKEXEC_NOT_AUTHORISED)
    return other_error(std::string(INSTALL_NOT_PERMITTED));
  return other_error(
      fmt::format("the update was not installed: the installer ended with status {}", exit_status));
}

}  // namespace zq::app
