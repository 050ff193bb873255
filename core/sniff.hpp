#pragma once
// Looking at the first bytes an application sends on a TCP connection, before choosing its route:
// the server name of a TLS ClientHello (RFC 8446 section 4.1.2, RFC 6066 section 3) or the host
// of a plain HTTP/1.x request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/bytes.hpp"

namespace zq::core {

inline constexpr std::size_t kSniffLimit = 4096;  // sniff buffer bound and size of one read
inline constexpr std::chrono::milliseconds kSniffDeadline{400};
inline constexpr std::uint8_t kTlsHandshakeRecord = 22;
inline constexpr std::uint8_t kTlsClientHello = 1;

// True when sniffing should stop: the buffer is full, or it holds something that is not the start
// of an incomplete TLS handshake record (fewer than 5 bytes, another record type, or a first
// record that is complete). An empty buffer keeps reading.
bool sniff_complete(ByteView buffer);

// The first server_name of a ClientHello at the start of the buffer, ASCII lower-cased; nothing
// without one or when it is not valid UTF-8. Only the buffer's length bounds the walk.
std::optional<std::string> sniff_tls_server_name(ByteView buffer);

// The Host header of an HTTP/1.0 or HTTP/1.1 request at the start of the buffer, ASCII
// lower-cased and without port.
std::optional<std::string> sniff_http_host(ByteView buffer);

}  // namespace zq::core
