#include "app/update/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "app/update/update_settings.hpp"
#include "platform/os_error.hpp"

namespace zq::app {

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

Status start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return platform::os_error(EINVAL);
  // Everything the children use is prepared before fork: only async-signal-safe calls follow.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return platform::os_error(errno);

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return platform::os_error(error);
  }
  if (child == 0) {
    // The intermediate child leaves at once, so the installer is re-parented and never a zombie of
    // ours.
    ::close(pipe_fds[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int error = errno;
      (void)!::write(pipe_fds[1], &error, sizeof error);
      ::_exit(1);
    }
    if (grandchild == 0) {
      ::execvp(args[0], args.data());
      const int error = errno;
      (void)!::write(pipe_fds[1], &error, sizeof error);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec (close-on-exec) or carries exec's errno.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof error)) return platform::os_error(error);
  return {};
}

}  // namespace zq::app
