#pragma once
// A bare TLS server on loopback for the clients' TLS policy tests: it offers only what a test
// asks for (a TLS 1.2 suite list, a certificate without names), completes the handshake when the
// client agrees, then answers an HTTP/1.1 request head with 204 and closes. One connection at a
// time, on a thread of its own; a client that stays silent holds the peer until it goes. Never
// shipped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tools/fake_account/test_pki.hpp"

namespace zq::fake {

struct TlsPeerOptions {
  TestCertificates certificates;
  // TLS 1.2 only, with exactly these suites (OpenSSL's names); empty: TLS 1.3 and 1.2 with the
  // library's defaults.
  std::string tls12_suites;
};

class TlsPeer {
 public:
  explicit TlsPeer(TlsPeerOptions options);  // listens on 127.0.0.1, a free port; throws
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Handshakes the server completed so far.
  int handshakes() const { return handshakes_.load(); }

 private:
  struct Impl;
  boost::asio::awaitable<void> serve();

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// The cases every TLS client of the program must agree on, each against its own authority: what
// the server offers, and whether a client that trusts the authority and asks for "localhost" may
// complete the handshake.
struct TlsPolicyCase {
  std::string name;
  CertificateRequest certificate;
  std::string tls12_suites;
  bool allowed = false;
};
std::vector<TlsPolicyCase> tls_policy_cases();

}  // namespace zq::fake
