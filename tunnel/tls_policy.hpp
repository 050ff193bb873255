#pragma once
// The one TLS client policy of the program: the carriers, the account client and the updater all
// build their contexts through apply_client_policy and name their peer through expect_peer, so
// the three can never drift apart.
//
// - Versions: TLS 1.3 and TLS 1.2 only.
// - TLS 1.3: the three AEAD suites of RFC 8446 section 9.1 plus ChaCha20-Poly1305.
// - TLS 1.2: ECDHE key exchange with an AEAD cipher only. Static RSA key exchange has no forward
//   secrecy, finite-field DHE lets the server pick weak groups, and the CBC suites carry the
//   MAC-then-encrypt padding oracles; none of them is offered.
// - Groups: X25519, P-256, P-384.
// - The peer's certificate must chain to one of the context's anchors and name the peer in its
//   subject alternative names. A certificate without them is refused: the subject's common name
//   is never read as a host name (RFC 9525 section 6.3 retired that fallback).

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace zq::tunnel {

inline constexpr const char* TLS13_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* TLS12_SUITES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* TLS_GROUPS = "X25519:P-256:P-384";

// Host-name matching: whole-label wildcards only, and never the subject's common name.
inline constexpr unsigned int TLS_HOST_FLAGS =
    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

// Versions, suites, groups, peer verification and the host-name rules on a client context.
// Kind other with the TLS library's text when it refuses one of them.
Status apply_client_policy(SSL_CTX* ctx);

// For one connection: the name the certificate must carry (a DNS name, sent as server name
// indication too, or an IP address, which gets no indication, as RFC 6066 section 3 requires).
Status expect_peer(SSL* ssl, const std::string& host, bool is_address);

// The TLS library's text of the latest error on this thread (and clears the queue).
std::string tls_library_text();

}  // namespace zq::tunnel
