/*
 * Checks how a host name is read from a connection's first bytes, either from a TLS ClientHello or
 * from an HTTP Host header, and when reading on for more bytes should stop. The builders nest from
 * the inside out: put16 writes the length fields, extension wraps a body, and client_hello packs
 * the extensions into a single handshake record. Several tests patch that record at fixed offsets,
 * so a change to the builder's layout has to be carried over to them.
 */
#include "core/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::core {
namespace {

// Big-endian, as TLS lengths are: 300 (0x012C) becomes 01 2C. Bits above the low 16 are dropped.
void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

Bytes extension(std::uint16_t type, const Bytes& body) {
  Bytes e;
  put16(e, type);
  put16(e, body.size());
  e.insert(e.end(), body.begin(), body.end());
  return e;
}

// For "a.example" (9 bytes) the list length is 12, which covers the type byte, the two length
// bytes and the name; the extension body is 14 bytes.
Bytes server_name_extension(const std::string& name) {
  Bytes body;
  put16(body, name.size() + 3);  // server name list length
  body.push_back(0);             // host_name
  put16(body, name.size());
  body.insert(body.end(), name.begin(), name.end());
  return extension(0, body);
}

// A ClientHello in one TLS record with the given extensions (RFC 8446 section 4.1.2 layout).
Bytes client_hello(const std::vector<Bytes>& extensions, std::size_t session_id = 32) {
  // With a 32-byte session id, the finished record has the handshake type at 5, the version at 9,
  // the random at 11, the session id length at 43, the cipher suite length at 76, the compression
  // length at 82 and the extensions length at 84.
  Bytes hello = {0x03, 0x03};
  hello.insert(hello.end(), 32, 0xAA);  // random
  hello.push_back(static_cast<std::uint8_t>(session_id));
  hello.insert(hello.end(), session_id, 0xBB);
  put16(hello, 4);
  hello.insert(hello.end(), {0x13, 0x01, 0x13, 0x02});
  hello.insert(hello.end(), {1, 0});  // compression methods: null
  Bytes ext;
  for (const auto& e : extensions) ext.insert(ext.end(), e.begin(), e.end());
  put16(hello, ext.size());
  hello.insert(hello.end(), ext.begin(), ext.end());

  // The handshake length has three bytes and the top one is fixed at 0, so hello must stay below
  // 65536 bytes.
  Bytes handshake = {1, 0, static_cast<std::uint8_t>(hello.size() >> 8),
                     static_cast<std::uint8_t>(hello.size())};
  handshake.insert(handshake.end(), hello.begin(), hello.end());
  Bytes record = {22, 3, 1};
  put16(record, handshake.size());
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

TEST(SniffTls, FindsTheServerNameAmongOtherExtensions) {
  const Bytes grease = extension(0x0A0A, {});
  const Bytes alpn = extension(16, {0, 3, 2, 'h', '2'});
  EXPECT_EQ(
      sniff_tls_server_name(client_hello({grease, alpn, server_name_extension("WWW.Example.COM")})),
      "www.example.com");
  // An empty session id moves every later field 32 bytes forward, so a parser with fixed offsets
  // would fail here.
  EXPECT_EQ(sniff_tls_server_name(client_hello({server_name_extension("a.example")}, 0)),
            "a.example");
  // The first server_name extension decides, even when a later one would be readable.
  EXPECT_EQ(sniff_tls_server_name(client_hello(
                {server_name_extension("first.example"), server_name_extension("second.example")})),
            "first.example");
}

TEST(SniffTls, NoName) {
  const Bytes alpn = extension(16, {0, 3, 2, 'h', '2'});
  struct Case {
    const char* what;
    Bytes buffer;
  };
  Bytes not_handshake = client_hello({server_name_extension("a.example")});
  not_handshake[0] = 23;
  Bytes not_client_hello = client_hello({server_name_extension("a.example")});
  // Byte 5 is the handshake type, the first byte after the 5-byte record header.
  not_client_hello[5] = 2;
  const std::vector<Case> cases = {
      {"no server_name extension", client_hello({alpn})},
      {"name not UTF-8", client_hello({server_name_extension("bad\xFF.example")})},
      {"application data record", not_handshake},
      {"server hello", not_client_hello},
      {"empty", {}},
      {"plain HTTP", Bytes{'G', 'E', 'T', ' ', '/'}},
  };
  for (const auto& c : cases) EXPECT_FALSE(sniff_tls_server_name(c.buffer)) << c.what;
}

TEST(SniffTls, EveryTruncationIsSafe) {
  // Cut anywhere, the walk stays inside the buffer (ASan checks) and finds the name only once
  // every byte of it is present.
  const Bytes hello =
      client_hello({extension(16, {0, 3, 2, 'h', '2'}), server_name_extension("cut.example")});
  for (std::size_t n = 0; n <= hello.size(); ++n) {
    const Bytes prefix(hello.begin(), hello.begin() + n);
    const auto name = sniff_tls_server_name(prefix);
    if (name) {
      EXPECT_EQ(*name, "cut.example") << n;
    }
    // The server_name extension comes last, so the final byte of the name is also the final byte
    // of the record and no shorter prefix can hold it whole.
    EXPECT_EQ(name.has_value(), n == hello.size()) << n;
  }
}

TEST(SniffTls, LengthFieldsPointingPastTheBufferAreSafe) {
  Bytes hello = client_hello({server_name_extension("x.example")});
  // These are the session id length, the high byte of the cipher suite length and the compression
  // length. The record is 104 bytes long, so 0xFF in any of them (255, 0xFF04 or 255) points past
  // its end.
  for (std::size_t at : {std::size_t{43}, std::size_t{44 + 32}, std::size_t{46 + 32 + 4}}) {
    Bytes broken = hello;
    broken[at] = 0xFF;
    EXPECT_FALSE(sniff_tls_server_name(broken)) << at;
  }
}

TEST(SniffComplete, ReadsOnOnlyForAnIncompleteHandshakeRecord) {
  const Bytes hello = client_hello({server_name_extension("x.example")});
  EXPECT_FALSE(sniff_complete({}));
  EXPECT_TRUE(sniff_complete(Bytes{22, 3, 1}));  // fewer than 5 bytes: stop at once
  EXPECT_FALSE(sniff_complete(ByteView(hello).first(5)));
  EXPECT_FALSE(sniff_complete(ByteView(hello).first(hello.size() - 1)));
  EXPECT_TRUE(sniff_complete(hello));
  EXPECT_TRUE(sniff_complete(Bytes{'G', 'E', 'T', ' ', '/', ' '}));
  // The header announces 65535 bytes of body. One byte short of kSniffLimit the answer is still to
  // read on; at the limit it is to stop, though the record is unfinished.
  Bytes big = {22, 3, 1, 0xFF, 0xFF};
  big.resize(kSniffLimit - 1);
  EXPECT_FALSE(sniff_complete(big));
  big.push_back(0);
  EXPECT_TRUE(sniff_complete(big));
}

// A name is found only after a request line ending in HTTP/1.0 or HTTP/1.1, on a line whose header
// name is exactly "host" in any case. The port and the surrounding blanks are cut off, and a bare
// LF ends a line as well as CRLF does.
TEST(SniffHttp, HostHeader) {
  struct Case {
    std::string request;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHOST: Www.Example.COM:8080\r\n\r\n", "www.example.com"},
      {"GET / HTTP/1.0\nhost:example.com\n\n", "example.com"},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: \t a.example \r\n\r\n", "a.example"},
      {"GET / HTTP/2\r\nHost: a.example\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1 \r\nHost: a.example\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX-Host: a.example\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost : a.example\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX-Host: a.example\r\nHost: b.example\r\n\r\n", "b.example"},
      // Lines after the header block are scanned too.
      {"POST / HTTP/1.1\r\n\r\nhost: body.example", "body.example"},
      {"GET / HTTP/1.1", std::nullopt},
      {"", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a.example\xFF\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_http_host(as_bytes(c.request)), c.expected) << c.request;
  }
}

TEST(SniffHttp, OnlyTheFirst4096BytesCount) {
  // The request line takes 16 bytes and the X header 4105, so Host starts at offset 4121, past the
  // scanned part.
  std::string request =
      "GET / HTTP/1.1\r\nX: " + std::string(4100, 'a') + "\r\nHost: late.example\r\n";
  EXPECT_EQ(sniff_http_host(as_bytes(request)), std::nullopt);
  std::string early = "GET / HTTP/1.1\r\nHost: early.example\r\nX: " + std::string(5000, 'a');
  EXPECT_EQ(sniff_http_host(as_bytes(early)), "early.example");
}

}  // namespace
}  // namespace zq::core
