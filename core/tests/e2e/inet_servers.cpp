/*
 * Runs the target servers as coroutines on one io_context. InetServers owns a shared Impl, which
 * opens its listening sockets in the constructor and starts one loop per socket in start(). The
 * TCP loops hand each accepted connection to a serve_ coroutine, while the UDP loops answer each
 * datagram through a small handler. Pattern produces the bulk bytes, and pattern_sha256 repeats
 * the same stream so that a test can check what arrived. Closing the sockets is what ends the
 * loops.
 */
#include "core/tests/e2e/inet_servers.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/tests/e2e/programs.hpp"

namespace zq::e2e {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Makes awaited operations return their error code as a value instead of throwing, so a closed
// socket or a vanished client is handled by an ordinary test after each co_await.
constexpr auto as_values = asio::as_tuple(asio::use_awaitable);

// Gives "?" when the connection is already gone and has no remote endpoint any more.
std::string peer_of(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? "?" : ep.address().to_string();
}

std::string http_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Reads up to the blank line that ends the HTTP headers, or until 64 KiB have arrived, which also
// counts as success. The request's content is not looked at. It is a template so that the plain
// socket and the TLS stream share it.
template <class Stream>
asio::awaitable<bool> read_request(Stream& stream) {
  std::string request;
  std::vector<char> buffer(4096);
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), as_values);
    if (ec) co_return false;
    request.append(buffer.data(), n);
  }
  co_return true;
}

// A DNS response for a query (RFC 1035 4.1): one A record when the name is known, else NXDOMAIN.
std::optional<Bytes> dns_response(ByteView q,
                                  const std::map<std::string, asio::ip::address_v4>& table) {
  if (q.size() < 12) return std::nullopt;
  std::size_t p = 12;
  std::string name;
  while (p < q.size() && q[p] != 0) {
    const std::size_t len = q[p];
    // Refuses labels over 63 bytes, which takes in compression pointers (0xC0 and up), and labels
    // that leave no byte after them. The loop therefore never reads past the query.
    if (len > 63 || p + 1 + len >= q.size()) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < len; ++i)
      name.push_back(static_cast<char>(std::tolower(q[p + 1 + i])));
    p += 1 + len;
  }
  // p is at the closing zero, or at the end of the query when there was none. The zero, the type
  // and the class need 5 bytes, so this check also catches the missing zero.
  if (p + 5 > q.size()) return std::nullopt;
  const std::size_t question_end = p + 5;
  const bool type_a = q[p + 1] == 0 && q[p + 2] == 1;
  auto found = table.find(name);
  // Copies the header and the first question only. Whatever followed, such as the extra record dig
  // adds, is dropped, so the counts below are reset to one question and no authority or additional
  // records.
  Bytes r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(question_end));
  r[2] = 0x81;
  // The low four bits are the result code: 0x83 says that the name does not exist, 0x80 that there
  // was no error. A known name asked for another type gets 0x80 with no answer record.
  r[3] = found == table.end() ? 0x83 : 0x80;
  r[4] = 0, r[5] = 1, r[8] = r[9] = r[10] = r[11] = 0;
  r[6] = 0;
  r[7] = found != table.end() && type_a ? 1 : 0;
  if (r[7]) {
    const auto bytes = found->second.to_bytes();
    // The owner name is a pointer to offset 12, the question's name. Then come type A, class IN,
    // the TTL 0x0000012C = 300 and a data length of 4 for the address.
    r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4});
    r.insert(r.end(), bytes.begin(), bytes.end());
  }
  return r;
}

}  // namespace

// Each 64-bit word is derived from the one before, and state_ carries over between calls, so
// filling in pieces gives the same stream as filling at once. The start value is not zero, which
// matters because zero would repeat forever. Bytes are stored lowest first by shifting, whatever
// the host's byte order. A tail shorter than 8 bytes is left untouched.
void Pattern::fill(MutableByteView out) {
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(state_ >> (8 * b));
  }
}

std::string pattern_sha256(std::uint64_t n) {
  Pattern pattern;
  Sha256 hash;
  std::vector<std::uint8_t> chunk(1 << 16);
  while (n > 0) {
    // Full pieces are 65536 bytes, a multiple of 8, so with n also a multiple of 8 no piece ends
    // inside a word.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.size()));
    pattern.fill(MutableByteView(chunk).first(piece));
    hash.update(ByteView(chunk).first(piece));
    n -= piece;
  }
  return hash.hex();
}

// The loops hold a shared_ptr to Impl, so the sockets they wait on stay in existence even after
// InetServers has let go of it.
struct InetServers::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, InetOptions opts)
      : io(io),
        options(std::move(opts)),
        tls(asio::ssl::context::tls_server),
        http(io, {asio::ip::address_v4::any(), HTTP_PORT}),
        https(io, {asio::ip::address_v4::any(), HTTPS_PORT}),
        bulk(io, {asio::ip::address_v4::any(), BULK_PORT}),
        sink(io, {asio::ip::address_v4::any(), SINK_PORT}) {
    // Bound to each address separately: a UDP socket bound to the wildcard address would let the
    // kernel pick the reply's source, which may differ from the address that was asked.
    for (const auto& a : options.addresses) {
      echo.push_back(std::make_unique<udp::socket>(io, udp::endpoint(a, ECHO_PORT)));
      whoami.push_back(std::make_unique<udp::socket>(io, udp::endpoint(a, WHOAMI_PORT)));
      dns.push_back(std::make_unique<udp::socket>(io, udp::endpoint(a, DNS_PORT)));
    }
    tls.use_certificate_chain(asio::buffer(options.cert_chain_pem));
    tls.use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem);
  }

  // Cannot be part of the constructor, because shared_from_this works only once a shared_ptr owns
  // the object. InetServers calls it after make_shared returns.
  void start() {
    auto self = shared_from_this();
    spawn(accept_loop(&http, [self](tcp::socket s) { return self->serve_http(std::move(s)); }));
    spawn(accept_loop(&https, [self](tcp::socket s) { return self->serve_https(std::move(s)); }));
    spawn(accept_loop(&bulk, [self](tcp::socket s) { return self->serve_bulk(std::move(s)); }));
    spawn(accept_loop(&sink, [self](tcp::socket s) { return self->serve_sink(std::move(s)); }));
    for (auto& s : echo) {
      spawn(udp_loop(s.get(), [](const udp::endpoint&, ByteView in) {
        return std::optional<Bytes>(Bytes(in.begin(), in.end()));
      }));
    }
    for (auto& s : whoami) {
      spawn(udp_loop(s.get(), [](const udp::endpoint& from, ByteView) {
        const std::string a = from.address().to_string();
        return std::optional<Bytes>(Bytes(a.begin(), a.end()));
      }));
    }
    for (auto& s : dns) {
      spawn(udp_loop(s.get(), [self](const udp::endpoint&, ByteView in) {
        return dns_response(in, self->options.dns);
      }));
    }
  }

  // Closing makes pending operations complete with an error, on which the loops return. Errors
  // from close itself are ignored.
  void stop() {
    boost::system::error_code ec;
    for (auto* a : {&http, &https, &bulk, &sink}) a->close(ec);
    for (auto* list : {&echo, &whoami, &dns}) {
      for (auto& s : *list) s->close(ec);
    }
  }

  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(io), std::move(task), asio::detached);
  }

  // Gives each accepted connection its own strand, so one connection's steps never run at the same
  // time. Any accept error ends the loop, not only a closed acceptor.
  template <class Handler>
  asio::awaitable<void> accept_loop(tcp::acceptor* acceptor, Handler handler) {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), as_values);
      if (ec) co_return;
      auto strand = socket.get_executor();  // before the socket moves into the handler
      asio::co_spawn(strand, handler(std::move(socket)), asio::detached);
    }
  }

  template <class Handler>
  asio::awaitable<void> udp_loop(udp::socket* socket, Handler handler) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, as_values);
      // Only a cancelled or closed socket ends the loop. Other errors concern a single datagram,
      // and the server has to go on answering after them.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      // The view points into a buffer that the next receive overwrites, so handlers return bytes
      // of their own. No value means no reply, as for a DNS query that cannot be parsed.
      if (auto reply = handler(from, ByteView(buffer).first(n))) {
        co_await socket->async_send_to(asio::buffer(*reply), from, as_values);
      }
    }
  }

  asio::awaitable<void> serve_http(tcp::socket socket) {
    if (!co_await read_request(socket)) co_return;
    const std::string answer = http_answer(peer_of(socket));
    co_await asio::async_write(socket, asio::buffer(answer), as_values);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> serve_https(tcp::socket socket) {
    // The address has to be taken before the socket moves into the TLS stream on the next line.
    const std::string peer = peer_of(socket);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_values);
    if (hec) co_return;
    if (!co_await read_request(stream)) co_return;
    const std::string answer = http_answer(peer);
    co_await asio::async_write(stream, asio::buffer(answer), as_values);
    co_await stream.async_shutdown(as_values);
  }

  asio::awaitable<void> serve_bulk(tcp::socket socket) {
    // A new Pattern for each connection, so each client gets the stream from its first word and
    // can compare it with pattern_sha256.
    Pattern pattern;
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t left = options.bulk_bytes;
    while (left > 0) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      pattern.fill(MutableByteView(chunk).first(piece));
      auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(chunk.data(), piece), as_values);
      if (ec) co_return;
      left -= piece;
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Closing a socket that still has unread input can reset the connection and lose data the
    // client has not read yet. Reading until the client ends its side avoids that.
    std::uint8_t drain[256];
    for (;;) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(drain), as_values);
      if (rec) break;
    }
  }

  asio::awaitable<void> serve_sink(tcp::socket socket) {
    Sha256 hash;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_values);
      // The end of the client's data is the signal to answer; any other error ends the connection
      // without a hash, so a broken upload cannot look complete.
      if (ec == asio::error::eof) break;
      if (ec) co_return;
      hash.update(ByteView(buffer).first(n));
    }
    const std::string answer = hash.hex() + "\n";
    co_await asio::async_write(socket, asio::buffer(answer), as_values);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  // Members are initialised in this order, so `options` is filled before the constructor body
  // reads its addresses and keys. The io_context is only referenced and must outlive Impl.
  asio::io_context& io;
  InetOptions options;
  asio::ssl::context tls;
  tcp::acceptor http, https, bulk, sink;
  std::vector<std::unique_ptr<udp::socket>> echo, whoami, dns;
};

InetServers::InetServers(asio::io_context& io, InetOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {
  impl_->start();
}

InetServers::~InetServers() { impl_->stop(); }

}  // namespace zq::e2e
