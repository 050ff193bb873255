#pragma once
// The updater's own HTTP client: one GET per call, redirects followed, the whole body in memory.
// https is verified against the given trust anchors; plain http is only allowed to this machine
// (tests and local mirrors), since the release document and package travel in the clear otherwise.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "runtime/error.hpp"

namespace zq::app {

struct FetchSettings {
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::chrono::milliseconds connect{30'000};  // name lookup, connection and TLS handshake each
  std::chrono::milliseconds idle{60'000};     // the longest silence while the answer comes in
  std::size_t max_body = 16 * 1024 * 1024;
  int max_redirects = 10;
};

struct FetchReply {
  unsigned status = 0;
  std::string body;
};

// A TLS client context under the program's TLS policy (tunnel/tls_policy.hpp), peers verified
// against `roots_pem`.
Result<std::shared_ptr<boost::asio::ssl::context>> make_update_tls(std::string_view roots_pem);

// Whether `url` may be fetched: https anywhere, http only to a loopback address or "localhost".
Status check_update_url(std::string_view url);

// GET `url` with the given Accept header. Any final status is a reply; failures carry the
// client's text.
boost::asio::awaitable<Result<FetchReply>> http_get(std::string url, std::string accept,
                                                    FetchSettings settings);

// "404 Not Found"; a code without a standard phrase gives "{code} <unknown status code>".
std::string status_with_reason(unsigned status);

}  // namespace zq::app
