/*
 * Runs an HTTPS account server on a loopback port inside the test process, plus a small
 * redirect-following client that plays the browser. One background thread accepts connections and
 * gives each its own coroutine, which acts out a queued fault or reads one request, sends one
 * reply and closes. The reply comes from a queued canned answer, else a route set by the test,
 * else the built-in account behaviour. The test thread configures and inspects the same queues and
 * records, so both sides go through mutex_. Sign-in spans two requests: the consent page stores a
 * code and challenge that the code exchange checks.
 */
#include "tools/fake_account/fake_account.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "proto/encoding.hpp"
#include "proto/form.hpp"

namespace zq::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

CannedAnswer json_answer(unsigned status, const nlohmann::json& body) {
  return CannedAnswer{status, body.dump(), "application/json", {}};
}

std::string random_hex(std::size_t bytes) {
  Bytes raw(bytes);
  std::random_device rd;
  for (auto& b : raw) b = static_cast<std::uint8_t>(rd() & 0xff);
  return proto::hex_encode(raw);
}

}  // namespace

// The name passed in must already be lower case, since only the stored names are folded:
// "Authorization" would never match. With repeated fields the first one wins.
std::optional<std::string> RecordedRequest::field(std::string_view lower_case_name) const {
  for (const auto& [name, value] : fields) {
    if (lower(name) == lower_case_name) return value;
  }
  return std::nullopt;
}

struct FakeAccountServer::Impl {
  // Destruction runs from the bottom up: the acceptor goes before the io_context it is bound to,
  // and the thread must have been joined by then, which ~FakeAccountServer does.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  asio::awaitable<void> accept_loop(FakeAccountServer* server) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(io, serve(server, std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(FakeAccountServer* server, tcp::socket socket) {
    std::optional<ConnectionFault> fault;
    {
      std::lock_guard lock(server->mutex_);
      // Counted before the handshake, so connections that fail or are faulted count too. Each
      // takes at most one fault, oldest first, and the lock is released before the coroutine first
      // suspends.
      ++server->connections_;
      if (!server->faults_.empty()) {
        fault = server->faults_.front();
        server->faults_.pop_front();
      }
    }
    if (fault == ConnectionFault::CloseDuringHandshake) {
      char hello[4096];
      // Waits for the client's first handshake bytes, so the close lands in the middle of the
      // handshake and not right after the accept.
      co_await socket.async_read_some(asio::buffer(hello), as_tuple_awaitable);
      socket.close();
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    auto [handshake_ec] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple_awaitable);
    if (handshake_ec) co_return;
    if (fault == ConnectionFault::Silent) {
      char sink[4096];
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), as_tuple_awaitable);
        if (ec) co_return;
      }
    }

    // Read one request and keep every byte of it.
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(1 << 20);
    beast::flat_buffer buffer;
    RecordedRequest request;
    while (!parser.is_done()) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), as_tuple_awaitable);
      if (ec) co_return;
      buffer.commit(n);
      // Appends only the bytes just read. The buffer may still hold unparsed bytes in front of
      // them: with 30 left over and 50 new, size is 80 and the copy starts at offset 30.
      request.raw.append(static_cast<const char*>(buffer.data().data()) + buffer.size() - n, n);
      for (;;) {
        boost::system::error_code parse_ec;
        const auto used = parser.put(buffer.data(), parse_ec);
        buffer.consume(used);
        // The parser needs more than the buffer holds; what it did not consume stays in front for
        // the next read. Any other error drops the connection without a reply.
        if (parse_ec == http::error::need_more) break;
        if (parse_ec) co_return;
        if (parser.is_done() || used == 0) break;
      }
    }
    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& f : message) {
      request.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    request.body = message.body();

    // Runs on the only I/O thread, so a route callback that blocks holds up every other
    // connection.
    const CannedAnswer canned = server->answer(request);
    http::response<http::string_body> response;
    response.version(11);
    response.result(canned.status);
    if (!canned.body.empty()) response.set(http::field::content_type, canned.content_type);
    for (const auto& [name, value] : canned.fields) response.insert(name, value);
    response.body() = canned.body;
    response.prepare_payload();
    co_await http::async_write(stream, response, as_tuple_awaitable);
    co_await stream.async_shutdown(as_tuple_awaitable);
  }
};

FakeAccountServer::FakeAccountServer() : FakeAccountServer(make_test_certificates()) {}

FakeAccountServer::FakeAccountServer(TestCertificates certificates)
    : certificates_(std::move(certificates)), impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(certificates_.chain_pem));
  impl_->tls.use_private_key(asio::buffer(certificates_.key_pem), asio::ssl::context::pem);
  config_payload_ =
      nlohmann::json{
          {"server_pub", std::string(2432, 'a')},
          {"relays", {{{"url", "https://relay.test/tunnel"}, {"fallback", {"127.0.0.1:4433"}}}}},
          {"ru_preset", {{"sites", {"example.ru"}}}}}
          .dump();
  // Port 0 lets the system pick a free port, so several servers can run at once; the chosen one is
  // read back below for base_url().
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(this), asio::detached);
  // Started last: the accept loop is already queued, so run() has work and does not return at
  // once, and the members that the coroutines use are set.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeAccountServer::~FakeAccountServer() {
  // stop() makes run() return even with connections open; the join then guarantees that no
  // coroutine is still running while the members are destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeAccountServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string FakeAccountServer::google_auth_endpoint() const {
  return base_url() + "/o/oauth2/v2/auth";
}

void FakeAccountServer::set_config_payload(std::string payload) {
  std::lock_guard lock(mutex_);
  config_payload_ = std::move(payload);
}

std::string FakeAccountServer::config_payload() const {
  std::lock_guard lock(mutex_);
  return config_payload_;
}

void FakeAccountServer::answer_next(CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  // Used up one per request in queue order, ahead of any route and without looking at the method
  // or path.
  canned_.push_back(std::move(answer));
}

void FakeAccountServer::fault_next_connection(ConnectionFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

void FakeAccountServer::set_route(std::string method, std::string path, Route route) {
  std::lock_guard lock(mutex_);
  // The path is matched exactly and without a query. Setting the same pair again replaces the
  // route, and an empty Route brings back the built-in answer.
  routes_[{std::move(method), std::move(path)}] = std::move(route);
}

void FakeAccountServer::refuse_next_consent() {
  std::lock_guard lock(mutex_);
  refuse_consent_ = true;
}

void FakeAccountServer::set_email(std::optional<std::string> email) {
  std::lock_guard lock(mutex_);
  email_ = std::move(email);
}

std::vector<RecordedRequest> FakeAccountServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeAccountServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<nlohmann::json> FakeAccountServer::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::vector<GoogleConsent> FakeAccountServer::consents() const {
  std::lock_guard lock(mutex_);
  return consents_;
}

std::vector<std::string> FakeAccountServer::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

CannedAnswer FakeAccountServer::answer(const RecordedRequest& request) {
  Route route;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any answer is chosen, so a client that has its reply can count on finding
    // its request in requests().
    requests_.push_back(request);
    if (!canned_.empty()) {
      CannedAnswer canned = std::move(canned_.front());
      canned_.pop_front();
      return canned;
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    // The route is copied out and called below without the lock, so that it may itself call the
    // server's locking methods, such as answer_next() or set_route().
    if (auto it = routes_.find({request.method, path}); it != routes_.end()) route = it->second;
  }
  return route ? route(request) : answer_normally(request);
}

CannedAnswer FakeAccountServer::answer_normally(const RecordedRequest& request) {
  // Held to the end, including the calls to answer_consent() and answer_google_code(), so neither
  // of those may lock mutex_ itself.
  std::lock_guard lock(mutex_);
  const auto question = request.target.find('?');
  const std::string path = request.target.substr(0, question);
  const std::string query =
      question == std::string::npos ? std::string() : request.target.substr(question + 1);
  const std::string& method = request.method;
  // With exceptions off, a body that is empty or not JSON gives a discarded value; is_object() is
  // then false, so a bad registration gets a 400 and nothing throws.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const nlohmann::json email = email_ ? nlohmann::json(*email_) : nlohmann::json();

  // Consent and registration come before the token check: the browser carries no token, and a new
  // device gets its first one here.
  if (method == "GET" && path == "/o/oauth2/v2/auth") return answer_consent(query);

  if (method == "POST" && path == "/v1/devices") {
    if (!body.is_object()) return json_answer(400, {{"error", "bad registration"}});
    registrations_.push_back(body);
    // Numbered by the count after the push, so the first device is dev-1.
    const std::string id = "dev-" + std::to_string(registrations_.size());
    const std::string token = "tok-" + random_hex(16);
    tokens_.push_back(token);
    return json_answer(201, {{"device_id", id}, {"token", token}});
  }

  const auto authorization = request.field("authorization");
  const bool authorised =
      authorization && authorization->starts_with("Bearer ") &&
      std::find(tokens_.begin(), tokens_.end(), authorization->substr(7)) != tokens_.end();
  if (!authorised) return json_answer(401, {{"error", "unauthorized"}});

  if (method == "GET" && path == "/v1/config") {
    // The signature covers the raw payload, not its base64 form. The lock keeps
    // set_config_payload() from changing the payload between the two uses.
    return json_answer(200, {{"payload", base64(config_payload_)},
                             {"sig", base64(signing_key_.sign(config_payload_))}});
  }
  if (path == "/v1/account") {
    if (method == "POST" || method == "DELETE") return CannedAnswer{204, "", "", {}};
    nlohmann::json account = {{"devices", nlohmann::json::array()}};
    if (email_) account["email"] = *email_;
    return json_answer(200, account);
  }
  if (path == "/v1/auth/logout") return json_answer(200, {{"ok", true}});
  if (path == "/v1/auth/oidc" || path == "/v1/auth/email/verify") {
    return json_answer(200, {{"email", email}});
  }
  if (method == "POST" && path == "/v1/auth/google/code") return answer_google_code(body, email);
  return json_answer(404, {{"error", "not found"}});
}

// The stand-in for Google's consent page: the user always agrees unless told otherwise.
CannedAnswer FakeAccountServer::answer_consent(const std::string& query) {
  auto pairs = proto::form_pairs(query);
  GoogleConsent consent{pairs["client_id"],      pairs["redirect_uri"],
                        pairs["code_challenge"], pairs["code_challenge_method"],
                        pairs["state"],          ""};
  // The redirect URI must have no query of its own, because the parameters are joined on with "?".
  // State goes back as received, so the client can match the answer to its request.
  std::string location = consent.redirect_uri + "?state=" + proto::form_encode(consent.state);
  if (refuse_consent_) {
    refuse_consent_ = false;
    location += "&error=access_denied";
  } else {
    consent.code = "4/0A" + random_hex(16);
    location += "&code=" + proto::form_encode(consent.code) + "&scope=email+openid";
  }
  consents_.push_back(consent);
  return CannedAnswer{302, "", "text/html", {{"Location", location}}};
}

// The code exchange: the code of a consent given, with the verifier of its challenge.
CannedAnswer FakeAccountServer::answer_google_code(const nlohmann::json& body,
                                                   const nlohmann::json& email) const {
  const auto member = [&](const char* name) {
    return body.is_object() && body.contains(name) && body[name].is_string()
               ? body[name].get<std::string>()
               : std::string();
  };
  for (const auto& consent : consents_) {
    // Skips refused consents; otherwise their empty code would equal the empty string that
    // member() gives for a missing "code".
    if (consent.code.empty() || consent.code != member("code")) continue;
    // PKCE check with S256: the challenge must be the unpadded base64url of the verifier's
    // SHA-256, 32 bytes giving 43 characters. The redirect URI must also repeat the one from the
    // consent.
    const bool verified =
        consent.code_challenge_method == "S256" &&
        base64url_unpadded(sha256(member("code_verifier"))) == consent.code_challenge &&
        consent.redirect_uri == member("redirect_uri");
    if (verified) return json_answer(200, {{"email", email}});
  }
  return json_answer(400, {{"error", "invalid_grant"}});
}

BrowserVisit browse(const std::string& start, const std::string& ca_pem) {
  BrowserVisit visit;
  std::string url_text = start;
  // At most six requests: five redirects can be followed, and a sixth redirect answer leaves the
  // loop and throws.
  for (int hop = 0; hop < 6; ++hop) {
    visit.urls.push_back(url_text);
    auto parsed = boost::urls::parse_absolute_uri(url_text);
    if (!parsed) throw std::runtime_error("browser: bad address " + url_text);
    // A view into url_text, so url_text may change only after the view's last use, at the end of
    // the pass.
    const auto url = *parsed;
    const bool secure = url.scheme() == "https";
    const std::string host = url.host_address();
    const std::string port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80");
    std::string target = std::string(url.encoded_path());
    if (target.empty()) target = "/";
    if (url.has_query()) target += "?" + std::string(url.encoded_query());

    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream tcp_stream(io);
    tcp_stream.expires_after(std::chrono::seconds(10));
    tcp_stream.connect(resolver.resolve(host, port));
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, url.encoded_host_and_port());
    request.set(http::field::user_agent, "browser stand-in");
    request.set(http::field::accept, "text/html");
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    if (secure) {
      asio::ssl::context tls(asio::ssl::context::tls_client);
      tls.add_certificate_authority(asio::buffer(ca_pem));
      tls.set_verify_mode(asio::ssl::verify_peer);
      beast::ssl_stream<beast::tcp_stream&> stream(tcp_stream, tls);
      stream.handshake(asio::ssl::stream_base::client);
      http::write(stream, request);
      http::read(stream, buffer, response, ec);
    } else {
      http::write(tcp_stream, request);
      http::read(tcp_stream, buffer, response, ec);
    }
    if (ec) throw std::runtime_error("browser: " + ec.message());
    visit.status = response.result_int();
    visit.body = response.body();
    if (visit.status / 100 != 3) return visit;
    // Has to be absolute: a relative or missing Location fails to parse on the next pass and
    // throws.
    url_text = std::string(response[http::field::location]);
  }
  throw std::runtime_error("browser: too many redirects");
}

}  // namespace zq::fake
