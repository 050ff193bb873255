/*
 * Follows a signed configuration from the reply body to the stored document: hand-made bodies go
 * to verify_signed_config, raw bytes to proto::ed25519_verify, and whole fetches run through
 * fetch_config against a fake account server. A body is a JSON object whose payload and sig are
 * base64, with the signature made over the decoded payload. The fetch tests share a fixture that
 * first registers the device, because fetch_config refuses a host without an identity. Many
 * refusals are compared by exact error text, so rewording an error in the product code breaks
 * these tests.
 */
#include "account/signed_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "account/tests/test_host.hpp"
#include "proto/ed25519.hpp"
#include "proto/encoding.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::win {
namespace {

using fake::base64;
using nlohmann::json;
using rt::testing::run_async;
using testing::TestHost;

// Signs the raw payload and not its base64 text, so a case can alter the encoding while the
// signature stays right for the decoded bytes.
std::string signed_body(const fake::SigningKey& key, std::string_view payload) {
  return json{{"payload", base64(payload)}, {"sig", base64(key.sign(payload))}}.dump();
}

TEST(VerifySignedConfig, AcceptsOnlyTheSignedBytesInCanonicalBase64) {
  fake::SigningKey key;
  // The 31 bytes are one more than a multiple of three, so the base64 ends in padding. With 30
  // bytes find('=') would return npos, substr would keep the whole text, and the "payload without
  // padding" case would hold a valid body.
  const std::string payload = R"({"relays":[],"server_pub":"ab"})";
  const std::string sig = key.sign(payload);
  std::string flipped_payload = payload;
  // Turns the 'e' of "relays" into 'd' (0x65 to 0x64), which leaves valid JSON and UTF-8, so the
  // signature has to be what refuses it.
  flipped_payload[3] ^= 1;
  std::string flipped_sig = sig;
  flipped_sig[40] ^= 1;
  const std::string unpadded = base64("ab");  // "YWI="
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"valid", signed_body(key, payload), true},
      {"empty payload", signed_body(key, ""), true},
      {"changed payload byte",
       json{{"payload", base64(flipped_payload)}, {"sig", base64(sig)}}.dump(), false},
      {"changed signature byte",
       json{{"payload", base64(payload)}, {"sig", base64(flipped_sig)}}.dump(), false},
      {"no sig", json{{"payload", base64(payload)}}.dump(), false},
      {"sig a number", json{{"payload", base64(payload)}, {"sig", 5}}.dump(), false},
      {"payload without padding",
       json{{"payload", base64(payload).substr(0, base64(payload).find('='))}, {"sig", base64(sig)}}
           .dump(),
       false},
      {"line break in payload",
       json{{"payload", base64(payload).insert(8, "\n")}, {"sig", base64(sig)}}.dump(), false},
      {"signature too short",
       json{{"payload", base64(payload)}, {"sig", base64(sig.substr(0, 63))}}.dump(), false},
      {"not an object", "[1,2]", false},
      {"non-canonical trailing bits",
       json{{"payload", "YWJ="}, {"sig", base64(key.sign("ab"))}}.dump(), false},
      {"canonical form of the same",
       json{{"payload", unpadded}, {"sig", base64(key.sign("ab"))}}.dump(), true},
  };
  for (const auto& c : cases) {
    auto result = verify_signed_config(c.body, key.public_key_hex());
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    // A body accepted by mistake has already been reported by the line above; error() may not be
    // read on a result that holds a value.
    if (!c.ok && !result) {
      EXPECT_EQ(result.error().text(), "config: bad signature") << c.name;
    }
  }
  EXPECT_EQ(*verify_signed_config(signed_body(key, payload), key.public_key_hex()), payload);
}

TEST(VerifySignedConfig, RefusesBadKeysAndNonUtf8Payloads) {
  fake::SigningKey key;
  const std::string body = signed_body(key, "{}");
  fake::SigningKey other;
  // In turn: a well-formed key that did not sign, 63 digits, 66 digits, and 64 characters that are
  // not hex.
  for (const std::string& bad_key : {other.public_key_hex(), key.public_key_hex().substr(1),
                                     key.public_key_hex() + "00", std::string(64, 'g')}) {
    auto result = verify_signed_config(body, bad_key);
    ASSERT_FALSE(result) << bad_key;
    EXPECT_EQ(result.error().text(), "config: bad signature");
  }
  // Upper-case hex is the same key.
  std::string upper = key.public_key_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_signed_config(body, upper));

  // The signature over these bytes is right, but 0xE9 opens a three-byte UTF-8 sequence that does
  // not continue, so the refusal comes from the text check.
  const std::string latin1 = "caf\xE9";
  auto not_utf8 = verify_signed_config(signed_body(key, latin1), key.public_key_hex());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text(), "config: bad signature");

  // A body that does not parse keeps the parser's own message, whereas JSON of the wrong shape,
  // such as [1,2] above, counts as a bad signature.
  auto not_json = verify_signed_config("<html>", key.public_key_hex());
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().text(), "config: bad signature");
  EXPECT_NE(not_json.error().text().find("syntax error"), std::string::npos);
}

TEST(Ed25519, ChecksTheScalarRangeAndRefusesKeysOfSmallOrder) {
  fake::SigningKey key;
  const auto public_key = *proto::hex_decode(key.public_key_hex());
  const std::string message = "payload";
  const std::string sig = key.sign(message);
  ASSERT_TRUE(proto::ed25519_verify(public_key, as_bytes(message), as_bytes(sig)));

  // s + L verifies under the bare equation but is not the canonical scalar: refused.
  static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                             0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                             0,    0,    0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0x10};
  Bytes stretched(sig.begin(), sig.end());
  unsigned carry = 0;
  // The scalar s fills bytes 32 to 63, lowest byte first, so the addition runs upwards: 0x20 +
  // 0xed = 0x10d stores 0x0d and carries 1. No carry is left at the end, because s is below L and
  // the sum stays under 2^254.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = stretched[32 + i] + order[i] + carry;
    stretched[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(proto::ed25519_verify(public_key, as_bytes(message), stretched));

  // The neutral point as key and as R with s = 0 satisfies the cofactorless equation for any
  // message: a forgery without a secret key, refused for the key's small order.
  Bytes neutral(32, 0);
  neutral[0] = 1;
  Bytes neutral_sig(64, 0);
  neutral_sig[0] = 1;
  EXPECT_FALSE(proto::ed25519_verify(neutral, as_bytes(message), neutral_sig));
}

TEST(SignedConfig, AForgeryUnderTheZeroKeyIsRefused) {
  const std::string zero(32, '\0');
  // The lambda gives a different payload for each i, so the helper has many messages to try.
  // Without a result the refusal below would prove nothing.
  const auto forged = fake::forge_ed25519(
      zero, [](int i) { return R"({"relays":[],"server_pub":")" + std::to_string(i) + "\"}"; });
  ASSERT_TRUE(forged) << "the bare check should fall to a forgery under this key";
  const std::string body =
      json{{"payload", base64(forged->message)}, {"sig", base64(forged->signature)}}.dump();
  auto verified = verify_signed_config(body, std::string(64, '0'));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), "config: bad signature");
}

class FetchConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = run_async(host_.registrar().ensure_device(*host_.backend(), host_.data_dir()));
    ASSERT_TRUE(identity) << identity.error().text();
    host_.set_device(*identity);
  }

  Status fetch() { return run_async(fetch_config(host_)); }

  // Declared before host_, which reads the address, signing key and certificates from the running
  // server in its constructor.
  fake::FakeAccountServer server_;
  TestHost host_{server_};
};

TEST_F(FetchConfigTest, StoresTheVerifiedDocumentInStateAndFile) {
  server_.set_config_payload(R"({"relays":[],"server_pub":"é"})");
  // The odd 123 ms show that the stored time keeps its milliseconds and comes from the host's
  // clock.
  host_.manual_clock().set_wall(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  ASSERT_TRUE(fetch());
  EXPECT_EQ(host_.config(), server_.config_payload());
  EXPECT_EQ(host_.fetched_at(), 1'700'000'000'123u);
  const auto file = host_.data_dir() / CONFIG_FILE;
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), server_.config_payload());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(host_.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto request = server_.requests().back();
  EXPECT_EQ(request.target, "/v1/config");
  EXPECT_EQ(request.field("authorization"), "Bearer " + host_.device()->token);
}

TEST_F(FetchConfigTest, FailuresLeaveThePreviousDocument) {
  ASSERT_TRUE(fetch());
  const auto before = host_.config();
  const auto fetched_at = host_.fetched_at();
  struct Case {
    fake::CannedAnswer answer;
    std::string text;
  } cases[] = {
      {{500, "{}"}, "config: HTTP 500"},
      {{200, json{{"payload", base64("{}")}, {"sig", base64(std::string(64, 'x'))}}.dump()},
       "config: bad signature"},
      {{200, "{\"payload\": \"e30=\"}"}, "config: bad signature"},
  };
  for (const auto& c : cases) {
    // The canned answer serves one request; the last fetch of this test again gets the server's
    // own signed document, so the changed key alone makes it fail.
    server_.answer_next(c.answer);
    auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.text);
  }
  server_.answer_next({200, "not json"});
  auto not_json = fetch();
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().text().find("parse error"), std::string::npos);
  EXPECT_EQ(host_.config(), before);
  EXPECT_EQ(host_.fetched_at(), fetched_at);

  // Signed with another key than the one built in.
  host_.set_server_key(fake::SigningKey().public_key_hex());
  auto wrong_key = fetch();
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().text(), "config: bad signature");
}

TEST_F(FetchConfigTest, AnyVerifiedTextIsStoredUnparsed) {
  // The empty payload also tells a stored empty text from nothing stored, since an empty optional
  // equals no string.
  for (std::string payload : {"", "not json at all", "{\"relays\": null}"}) {
    server_.set_config_payload(payload);
    ASSERT_TRUE(fetch()) << payload;
    EXPECT_EQ(host_.config(), payload);
  }
}

TEST_F(FetchConfigTest, AnUnwritableFileDoesNotFailTheFetch) {
  // A folder blocks the write even for a user who may ignore file modes, such as root.
  std::filesystem::create_directories(host_.data_dir() / CONFIG_FILE);  // a folder in its place
  server_.set_config_payload("{\"new\":1}");
  ASSERT_TRUE(fetch());
  EXPECT_EQ(host_.config(), "{\"new\":1}");
}

TEST_F(FetchConfigTest, ABuildWithoutARealKeyAsksNothing) {
  const auto requests = server_.requests().size();
  for (const std::string& key :
       {std::string(), std::string(64, '0'), std::string("01") + std::string(62, '0')}) {
    host_.set_server_key(key);
    auto result = fetch();
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error().text(), NO_SERVER_KEY) << key;
  }
  // An unchanged count shows that the key is checked before anything is sent. It is compared with
  // the earlier count because registration in SetUp may have made requests of its own.
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_FALSE(host_.config().has_value());
}

TEST_F(FetchConfigTest, NeedsAnIdentityAndABackend) {
  // This host has a backend but no identity, and host_ below has an identity but no backend, so
  // each error has a single possible cause.
  TestHost fresh(server_);
  auto unregistered = run_async(fetch_config(fresh));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().text(), "not registered");
  host_.drop_backend();
  auto no_backend = fetch();
  ASSERT_FALSE(no_backend);
  EXPECT_EQ(no_backend.error().text(), "no backend address");
}

}  // namespace
}  // namespace zq::win
