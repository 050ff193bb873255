// The relay's reading of message 1: arbitrary bytes, and well-formed Noise messages around an
// arbitrary payload (so that odd sizes and arbitrary KEM ciphertexts reach decapsulation), give a
// handshake error or a reply, never a crash.
#include <algorithm>
#include <cstdlib>

#include "proto/handshake.hpp"

namespace {

using namespace zq::proto;

struct Keys {
  RelayKeys relay;
  ClientKey client;
  noise::PublicKey relay_public;
};

const Keys& keys() {
  static const Keys k = [] {
    mlkem768::Seed d, z;
    d[0] = 1;
    z[0] = 2;
    auto kem = mlkem768::generate_key_pair(d, z);
    noise::PrivateKey relay_static, client;
    relay_static[0] = 3;
    client[0] = 4;
    return Keys{RelayKeys{relay_static, kem.decaps_key}, client,
                noise::x25519_public(relay_static)};
  }();
  return k;
}

void respond(zq::ByteView message) {
  auto responder = HandshakeResponder::read_first_message(keys().relay, message);
  if (!responder) return;
  if (!responder->write_reply()) std::abort();
  if (!std::move(*responder).into_transport()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const zq::ByteView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    respond(rest);
    return 0;
  }
  auto initiator = noise::HandshakeState::initiator(noise::IKPSK2_PROTOCOL, HANDSHAKE_PROLOGUE,
                                                    keys().client, keys().relay_public);
  // Odd first bytes above 128 stretch the payload to the real size, making it a ciphertext.
  zq::Bytes payload(rest.begin(), rest.end());
  if (data[0] > 128) payload.resize(FIRST_PAYLOAD_SIZE);
  auto message = initiator->write_message(payload);
  if (!message) return 0;
  respond(*message);
  return 0;
}
