#pragma once
// Key material made at test time: a certificate authority, a server certificate for loopback
// names, and an Ed25519 key that signs configuration documents. Nothing here is ever shipped.

#include <openssl/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zq::fake {

struct TestCertificates {
  std::string ca_pem;     // the authority's certificate, for the client's trust anchors
  std::string chain_pem;  // the server's certificate
  std::string key_pem;    // the server's private key
};

// A fresh authority and a server certificate for the given DNS names and IP addresses
// (comma-separated; for example "localhost" and "127.0.0.1,::1").
TestCertificates make_test_certificates(std::string_view dns_names = "localhost",
                                        std::string_view ip_addresses = "127.0.0.1,::1");

// The server certificate in more detail: its subject's common name, and an RSA key in place of
// P-256 (static RSA and DHE-RSA suites need one). No names and no addresses: no subject
// alternative name extension at all.
struct CertificateRequest {
  std::string dns_names = "localhost";
  std::string ip_addresses = "127.0.0.1,::1";
  std::string common_name = "fake account server";
  bool rsa = false;
};
TestCertificates make_test_certificates(const CertificateRequest& request);

class SigningKey {
 public:
  SigningKey();  // a fresh Ed25519 key
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string public_key_hex() const;                // 64 lower-case hex digits
  std::string sign(std::string_view message) const;  // 64 raw bytes

 private:
  EVP_PKEY* key_;
};

// A signature made without any secret key under a public key of small order (the zero-byte
// placeholder, say): s = 0 and R one of the eight small points, for the first of message(0),
// message(1), ... (up to 256 tries) whose equation the TLS library's bare Ed25519 check accepts.
// Nothing when none is found, which for a key of large order is the rule.
struct Forgery {
  int attempt = 0;  // the i of message(i)
  std::string message;
  std::string signature;  // 64 raw bytes
};
std::optional<Forgery> forge_ed25519(std::string_view public_key,
                                     const std::function<std::string(int)>& message);

// Standard padded base64 and unpadded URL-safe base64, written independently of the product's
// encoders so the tests cross-check them.
std::string base64(std::string_view bytes);
std::string base64url_unpadded(std::string_view bytes);
std::string sha256(std::string_view bytes);

}  // namespace zq::fake
