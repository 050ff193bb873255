// orlune-test-relay: runs the test relay by hand.
//
//   orlune-test-relay --keys relay.keys --listen 127.0.0.1:8443 --ca-out ca.pem [fault switches]
//
// A missing key file is created with fresh keys. The server certificate comes from a test
// authority made at start (its certificate is written to --ca-out for the client's test trust;
// --cert-names and --cert-ips choose what it names), unless --cert and --cert-key name PEM files.
// Targets are reached on loopback and in the networks of --allow-net only. The relay's
// server_pub line is printed at start.

#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "tools/fake_account/test_pki.hpp"
#include "tools/test_relay/test_relay.hpp"

namespace {

// A path that cannot be opened gives nullopt, while an empty file gives an empty string. run()
// depends on the difference: only nullopt leads to fresh keys.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::string& path, const std::string& text, bool secret = false) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed by hand so that a failed last flush is recorded in the stream state before the return
  // value reads it.
  out.close();
  if (secret) {
    std::error_code ec;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ec);
    if (ec) return false;
  }
  return static_cast<bool>(out);
}

// Checks the settings in turn (keys, certificate, networks, listen address) and returns 1 with a
// message at the first bad one, so the port is opened only after all of them passed. A new key
// file may already have been written by then.
int run(int argc, char** argv) {
  CLI::App app{"Test relay: TLS + HTTP/2 tunnel endpoint for tests"};
  std::string key_path, listen = "127.0.0.1:8443", ca_out, cert_path, cert_key_path;
  std::string cert_names = "localhost", cert_ips = "127.0.0.1,::1";
  std::vector<std::string> allowed_networks;
  zq::relay::Faults faults;
  app.add_option("--keys", key_path, "relay key file (created when missing)")->required();
  app.add_option("--listen", listen, "address:port to listen on");
  app.add_option("--ca-out", ca_out, "where to write the test authority's certificate");
  app.add_option("--cert", cert_path, "server certificate chain (PEM) instead of a test authority");
  app.add_option("--cert-key", cert_key_path, "server private key (PEM)");
  app.add_option("--cert-names", cert_names,
                 "DNS names of the test authority's server certificate (comma-separated)");
  app.add_option("--cert-ips", cert_ips,
                 "IP addresses of the test authority's server certificate (comma-separated)");
  app.add_option("--allow-net", allowed_networks,
                 "a network (address/prefix) whose targets may be reached besides loopback");
  app.add_option("--reject", faults.reject_status, "answer every tunnel request with this status");
  app.add_flag("--drop-ping-acks", faults.drop_ping_acks, "leave HTTP/2 PINGs unanswered");
  app.add_flag("--stall-tls", faults.stall_tls, "never answer TLS handshakes");
  app.add_flag("--stall", faults.stall, "forward nothing after the Noise handshake");
  app.add_flag("--reset", faults.reset_streams, "reset stream requests after their head");
  app.add_flag("--bad-records", faults.bad_records,
               "send an undecryptable record after the handshake");
  app.add_option("--short-poll-answers", faults.short_poll_answers,
                 "this many poll answers are 7 bytes");
  app.add_option("--poll-fail", faults.poll_fail_count, "this many poll requests fail");
  app.add_option("--poll-fail-status", faults.poll_fail_status, "status of failed poll requests");
  app.add_flag("--duplicate-seq", faults.duplicate_seq, "send every poll data answer twice");
  app.add_flag("--reorder-seq", faults.reorder_seq, "send poll data answers in swapped pairs");
  // On a parse error, and also for --help, this macro returns from run() itself, so nothing below
  // it runs.
  CLI11_PARSE(app, argc, argv);

  zq::relay::RelayOptions options;
  options.faults = faults;
  auto key_text = read_file(key_path);
  // Fresh keys are made only when the file could not be opened. A file that exists but does not
  // parse is reported and left as it is.
  auto keys =
      key_text ? zq::relay::parse_relay_key_file(*key_text) : zq::relay::make_relay_key_file();
  if (!keys) {
    std::cerr << keys.error().text() << "\n";
    return 1;
  }
  if (!key_text && !write_file(key_path, keys->text, true)) {
    std::cerr << "cannot write " << key_path << "\n";
    return 1;
  }
  options.keys = keys->keys;

  if (!cert_path.empty()) {
    auto chain = read_file(cert_path);
    auto key = read_file(cert_key_path);
    if (!chain || !key) {
      std::cerr << "cannot read --cert / --cert-key\n";
      return 1;
    }
    options.cert_chain_pem = *chain;
    options.key_pem = *key;
  } else {
    // --ca-out matters only in this branch; with --cert nothing is written to it.
    auto pki = zq::fake::make_test_certificates(cert_names, cert_ips);
    options.cert_chain_pem = pki.chain_pem;
    options.key_pem = pki.key_pem;
    if (!ca_out.empty() && !write_file(ca_out, pki.ca_pem)) {
      std::cerr << "cannot write " << ca_out << "\n";
      return 1;
    }
  }

  boost::system::error_code ec;
  for (const std::string& network : allowed_networks) {
    const auto slash = network.find('/');
    const auto address = boost::asio::ip::make_address(network.substr(0, slash), ec);
    int prefix = -1;
    if (slash != std::string::npos) {
      try {
        // stoi throws when there are no digits or the number is too large; swallowing that leaves
        // prefix at -1 for the check below.
        prefix = std::stoi(network.substr(slash + 1));
      } catch (const std::exception&) {
      }
    }
    if (ec || prefix < 0 || prefix > (address.is_v4() ? 32 : 128)) {
      std::cerr << "bad --allow-net network: " << network << "\n";
      return 1;
    }
    options.targets.extra_networks.emplace_back(address, prefix);
  }

  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:8443" gives host "[::1]", which loses its brackets below and becomes "::1".
  const auto colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const auto address = boost::asio::ip::make_address(host, ec);
  if (colon == std::string::npos || ec) {
    std::cerr << "bad --listen address\n";
    return 1;
  }
  options.listen = {address, static_cast<unsigned short>(std::stoi(listen.substr(colon + 1)))};

  boost::asio::io_context io;
  auto relay = zq::relay::TestRelay::start(io.get_executor(), std::move(options));
  if (!relay) {
    std::cerr << relay.error().text() << "\n";
    return 1;
  }
  // The endpoint comes from the bound socket, so with port 0 this shows the port the system chose.
  // endl flushes, so a script reading a pipe sees both lines before run() blocks.
  std::cout << "listening on " << (*relay)->endpoint() << "\nserver_pub=" << keys->server_pub_hex
            << std::endl;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // io.stop() makes io.run() return even though the accept loop and open connections still have
  // work pending, so the process ends with status 0.
  signals.async_wait([&](auto, int) {
    (*relay)->stop();
    io.stop();
  });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Exceptions become a message and status 1, for example the one std::stoi throws for a port
    // that is not a number.
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "orlune-test-relay: " << e.what() << "\n";
    return 1;
  }
}
