/*
 * Puts the TLS rules on a context, then the expected peer on a connection made from it. Both
 * belong before the handshake, and each turns the first refused setting into an error with
 * OpenSSL's own text.
 */
#include "tunnel/tls_policy.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace zq::tunnel {

std::string tls_library_text() {
  // Takes the oldest queued entry; clearing the rest keeps them out of a later call's report.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "tls: configuration failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Status apply_client_policy(SSL_CTX* ctx) {
  // The chain stops at the first refusal, so a context that fails here is left partly configured.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, TLS13_SUITES) != 1 ||
      SSL_CTX_set_cipher_list(ctx, TLS12_SUITES) != 1 ||
      SSL_CTX_set1_groups_list(ctx, TLS_GROUPS) != 1) {
    return other_error(tls_library_text());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Connections inherit these; expect_peer sets them again so no caller depends on the order.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx), TLS_HOST_FLAGS);
  return {};
}

Status expect_peer(SSL* ssl, const std::string& host, bool is_address) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_address) {
    // Set as an IP, not a host name, so it is compared with the certificate's IP address entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return other_error(tls_library_text());
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return other_error(tls_library_text());
  X509_VERIFY_PARAM_set_hostflags(param, TLS_HOST_FLAGS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return other_error(tls_library_text());
  return {};
}

}  // namespace zq::tunnel
