#pragma once
// A fake account server for tests: HTTPS on 127.0.0.1 (port chosen by the system) with a test
// authority made at start, the configuration signed with a key made at start, device
// registration, the account paths, a stand-in for Google's consent page and the code exchange
// that checks the PKCE verifier, and scripted failures. It records every request byte for byte.
//
// Thread-safe: the server runs on its own thread; tests call these methods from theirs.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fake_account/test_pki.hpp"

namespace zq::fake {

struct RecordedRequest {
  std::string raw;  // the request exactly as it arrived: head and body
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  std::string body;

  std::optional<std::string> field(std::string_view lower_case_name) const;
};

struct CannedAnswer {
  CannedAnswer() = default;
  CannedAnswer(unsigned status, std::string body, std::string content_type = "application/json",
               std::vector<std::pair<std::string, std::string>> fields = {})
      : status(status),
        body(std::move(body)),
        content_type(std::move(content_type)),
        fields(std::move(fields)) {}

  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> fields;  // extra fields, for example Location
};

enum class ConnectionFault {
  CloseDuringHandshake,  // read the client's first flight, then close the TCP connection
  Silent,                // accept and never answer (until the server stops)
};

struct GoogleConsent {
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string code_challenge_method;
  std::string state;
  std::string code;  // the code the stand-in issued ("" when it refused)
};

class FakeAccountServer {
 public:
  FakeAccountServer();
  // Serves with these certificates (for example ones that name another host).
  explicit FakeAccountServer(TestCertificates certificates);
  ~FakeAccountServer();
  FakeAccountServer(const FakeAccountServer&) = delete;
  FakeAccountServer& operator=(const FakeAccountServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "https://127.0.0.1:{port}"
  const TestCertificates& certificates() const { return certificates_; }
  const SigningKey& signing_key() const { return signing_key_; }
  std::string google_auth_endpoint() const;  // base_url() + "/o/oauth2/v2/auth"

  // The document served (signed) by GET /v1/config.
  void set_config_payload(std::string payload);
  std::string config_payload() const;

  // Scripts: the next request(s) get this answer in place of the normal one (first in, first
  // out); the next connection(s) meet this fault.
  void answer_next(CannedAnswer answer);
  void fault_next_connection(ConnectionFault fault);
  // Replaces the normal answer for one method and path (the path without its query).
  using Route = std::function<CannedAnswer(const RecordedRequest&)>;
  void set_route(std::string method, std::string path, Route route);
  // The next consent the stand-in gives: refuse (redirect with error=access_denied).
  void refuse_next_consent();

  // The e-mail address the account paths report.
  void set_email(std::optional<std::string> email);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;
  std::vector<nlohmann::json> registrations() const;  // bodies of POST /v1/devices
  std::vector<GoogleConsent> consents() const;
  std::vector<std::string> tokens() const;  // bearer tokens issued by registration

 private:
  struct Impl;
  CannedAnswer answer(const RecordedRequest& request);
  CannedAnswer answer_normally(const RecordedRequest& request);
  // Parts of answer_normally, called with the lock held.
  CannedAnswer answer_consent(const std::string& query);
  CannedAnswer answer_google_code(const nlohmann::json& body, const nlohmann::json& email) const;

  TestCertificates certificates_;
  SigningKey signing_key_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::string config_payload_;
  std::deque<CannedAnswer> canned_;
  std::deque<ConnectionFault> faults_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  bool refuse_consent_ = false;
  std::optional<std::string> email_ = "user@example.com";
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::vector<nlohmann::json> registrations_;
  std::vector<GoogleConsent> consents_;
  std::vector<std::string> tokens_;

  std::unique_ptr<Impl> impl_;
};

struct BrowserVisit {
  unsigned status = 0;
  std::string body;
  std::vector<std::string> urls;  // every address fetched, in order
};

// A stand-in for the user's browser: GETs the address (https trusted through `ca_pem`, or plain
// http), follows redirects up to five times, and returns the last answer. Throws on failure.
BrowserVisit browse(const std::string& url, const std::string& ca_pem);

}  // namespace zq::fake
