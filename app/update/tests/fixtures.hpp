/*
 * The tools here are driven as child processes through run_program, with their input and output as
 * files in a scratch folder that the caller owns. Helpers that make something return an empty
 * string or nullopt when the tool fails, so a test should check the result before using it.
 * LoopbackServer instead works in-process: its own thread answers requests while the test sets
 * answers and reads what was seen, both under one mutex.
 */
#pragma once
// Test helpers of the updater: running a program, a scratch folder, a plain HTTP server on
// loopback, minisign keys and signatures made by Debian's `minisign`, and small packages.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/testing/files.hpp"
#include "proto/encoding.hpp"
#include "runtime/tests/spawn_util.hpp"

// POSIX leaves this declaration to the program; run_program uses it to hand its own environment to
// the child.
extern char** environ;

namespace zq::app::testing {

using rt::testing::run_async;

// Runs a program (looked up in PATH) and returns its exit status; -1 when it cannot start.
inline int run_program(const std::vector<std::string>& argv) {
  // The pointers borrow the strings in argv, which outlive the call. The cast is needed because
  // posix_spawnp takes non-const pointers, and the list must end with a null one. argv must hold
  // at least the program's name.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // A child killed by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `command -v` is built into the shell, hence the sh. Only the status counts, so the output is
// dropped.
inline bool have_program(const std::string& name) {
  return run_program({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

using platform::testing::read_file;
using platform::testing::write_file;
using ScratchDir = platform::testing::TempDir;

// One answer per path, every request recorded. HTTP/1.1 on 127.0.0.1, one request per connection.
class LoopbackServer {
 public:
  struct Answer {
    // The defaults make Answer default-constructible, which answers_[path] in set() needs.
    Answer(unsigned s = 200, std::string b = {},
           std::vector<std::pair<std::string, std::string>> h = {})
        : status(s), body(std::move(b)), headers(std::move(h)) {}
    unsigned status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Seen {
    std::string target;
    std::string accept;
  };

  // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; the real
  // number is read back for url().
  LoopbackServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // Started in the constructor's body, not its initialiser list: the mutex and the containers
    // that serve() uses are declared after thread_ and must exist before it runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The flag must be set before connecting. serve() blocks in accept, and the connection wakes
    // it to see the flag. The other way round it could start reading a request from this silent
    // socket, which stays open until after the join, and neither side would finish.
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // Also taken for the destructor's wake-up connection; the loop condition then ends the
      // thread.
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      Answer answer{404, "not here", {}};
      {
        // The request is recorded before the answer is sent, so a client that has its reply will
        // find the request in seen(). The answer is copied out, which keeps the lock off during
        // the network write.
        std::lock_guard lock(mutex_);
        seen_.push_back({std::string(request.target()), std::string(request[http::field::accept])});
        if (auto it = answers_.find(std::string(request.target())); it != answers_.end())
          answer = it->second;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      for (const auto& [name, value] : answer.headers) response.set(name, value);
      response.body() = answer.body;
      // Sets the Content-Length from the body, so it has to come after the body is assigned.
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards answers_ and seen_, which the test and the server thread share. It is mutable because
  // seen() is const and still locks.
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

// A key pair made by `minisign -G` without a password, in a folder of its own.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  // The public-key file as the updater is configured with it: base64 of the whole file.
  std::string pubkey_base64() const {
    return proto::base64_encode(as_bytes(read_file(public_file)));
  }

  // The .minisig text for `data`; `legacy` makes the old "Ed" form without prehashing.
  std::string sign(const ScratchDir& dir, std::string_view data, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1 file:package") const {
    // Shared by all keys, so a test can sign several texts in one folder without overwriting
    // earlier data or signatures.
    static int counter = 0;
    const auto file = dir / ("data-" + std::to_string(++counter));
    write_file(file, data);
    std::vector<std::string> argv = {"minisign", "-S",          "-s", secret_file.string(),
                                     "-m",       file.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    if (run_program(argv) != 0) return {};
    // Without an output option minisign writes the signature beside the data file, with ".minisig"
    // appended.
    return read_file(file.string() + ".minisig");
  }
};

inline std::optional<MinisignKey> make_minisign_key(const ScratchDir& dir,
                                                    const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
  // -W leaves the secret key unencrypted, so neither this step nor a later signing stops at a
  // password prompt. Keys in the same folder need different names.
  if (run_program({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s",
                   key.secret_file.string()}) != 0) {
    return std::nullopt;
  }
  return key;
}

inline std::string base64(std::string_view text) { return proto::base64_encode(as_bytes(text)); }

// A real Debian package made by dpkg-deb, or empty when dpkg-deb is missing.
inline std::string make_deb(const ScratchDir& dir, const std::string& version = "9.9.9") {
  const auto root = dir / ("pkg-" + version);
  std::filesystem::create_directories(root / "DEBIAN");
  write_file(root / "DEBIAN" / "control",
             "Package: orlune-test\nVersion: " + version +
                 "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\nDescription: test "
                 "package\n");
  const auto deb = dir / ("orlune-" + version + ".deb");
  // --root-owner-group records root as the owner of the packed files, so the test need not run as
  // root.
  if (run_program({"dpkg-deb", "--build", "--root-owner-group", root.string(), deb.string()}) != 0)
    return {};
  return read_file(deb);
}

// A ZIP archive of the named members, made by Python's zipfile (deflated when `deflate`).
inline std::string make_zip(const ScratchDir& dir,
                            const std::vector<std::pair<std::string, std::string>>& members,
                            bool deflate = true) {
  static int counter = 0;
  const auto folder = dir / ("zip-" + std::to_string(++counter));
  std::filesystem::create_directories(folder);
  // With -c, sys.argv[1] is the archive and sys.argv[2] the compression flag. From index 3 on come
  // pairs of member name and source file, hence the step of 2.
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED if sys.argv[2] == '1' else "
      "zipfile.ZIP_STORED)\n"
      "for i in range(3, len(sys.argv), 2): z.write(sys.argv[i + 1], sys.argv[i])\n"
      "z.close()\n",
      (folder / "out.zip").string(), deflate ? "1" : "0"};
  int n = 0;
  for (const auto& [name, content] : members) {
    // Source files are numbered rather than named after the members, so a name with a slash needs
    // no folder on disk and two members with the same name keep separate contents.
    const auto file = folder / ("member-" + std::to_string(n++));
    write_file(file, content);
    argv.push_back(name);
    argv.push_back(file.string());
  }
  if (run_program(argv) != 0) return {};
  return read_file(folder / "out.zip");
}

}  // namespace zq::app::testing
