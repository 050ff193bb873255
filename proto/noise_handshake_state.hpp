#pragma once
// HandshakeState of the Noise framework (section 5.3) for the one pattern the tunnel uses:
//
//   IKpsk2:
//     <- s
//     ...
//     -> e, es, s, ss
//     <- e, ee, se, psk
//
// with X25519, ChaChaPoly and BLAKE2s. The PSK enters only while the second message is processed,
// so a responder can read the first message, learn the PSK from its payload and then set it.
// Read sections 5, 7.5 (IK) and 9 (PSK modifiers: every "e" also does MixKey(e.public_key)).

#include <optional>
#include <string_view>

#include "proto/noise_symmetric_state.hpp"
#include "proto/noise_transport.hpp"

namespace zq::proto::noise {

inline constexpr std::string_view IKPSK2_PROTOCOL = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t PSK_LEN = 32;
using Psk = Secret<PSK_LEN>;

// Message overheads: message 1 is 96 bytes plus its payload plus a tag, message 2 is 32 bytes plus
// its payload plus a tag.
inline constexpr std::size_t MESSAGE1_OVERHEAD = DH_LEN + (DH_LEN + TAG_LEN) + TAG_LEN;  // 96
inline constexpr std::size_t MESSAGE2_OVERHEAD = DH_LEN + TAG_LEN;                       // 48

// Belongs to one handshake task; not safe for concurrent use. Every failure leaves the state
// failed: later calls give a State error and no transport state comes out.
class HandshakeState {
 public:
  // The initiator knows the responder's static key. The PSK may come now or before message 2 is
  // read.
  static HandshakeResult<HandshakeState> initiator(std::string_view protocol_name,
                                                   ByteView prologue,
                                                   const PrivateKey& local_static,
                                                   const PublicKey& remote_static,
                                                   std::optional<Psk> psk = std::nullopt);
  // The responder learns the initiator's static key from message 1.
  static HandshakeResult<HandshakeState> responder(std::string_view protocol_name,
                                                   ByteView prologue,
                                                   const PrivateKey& local_static);

  // Fixes the ephemeral key instead of drawing a fresh one; only test vectors need this.
  void use_ephemeral(const PrivateKey& key) { ephemeral_ = key; }
  // Sets the PSK; fails with State once the psk token has been processed.
  HandshakeResult<bool> set_psk(const Psk& psk);

  // Writes the next message into out and returns its length.
  HandshakeResult<std::size_t> write_message(ByteView payload, MutableByteView out);
  HandshakeResult<Bytes> write_message(ByteView payload);
  // Reads the peer's next message, writes its payload into out and returns the payload's length.
  HandshakeResult<std::size_t> read_message(ByteView message, MutableByteView payload_out);
  HandshakeResult<Bytes> read_message(ByteView message);

  bool is_initiator() const { return initiator_; }
  bool is_finished() const { return step_ == 2 && !failed_; }
  // The peer's static key: known from the start to an initiator, after message 1 to a responder.
  const std::optional<PublicKey>& remote_static() const { return remote_static_; }
  const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }

  // Split(): the transport state; fails with State unless both messages are done.
  HandshakeResult<TransportState> into_transport() &&;

 private:
  HandshakeState(bool initiator, ByteView prologue, const PrivateKey& local_static,
                 std::optional<PublicKey> remote_static);

  HandshakeResult<std::size_t> write_first(ByteView payload, MutableByteView out);
  HandshakeResult<std::size_t> write_second(ByteView payload, MutableByteView out);
  HandshakeResult<std::size_t> read_first(ByteView message, MutableByteView payload_out);
  HandshakeResult<std::size_t> read_second(ByteView message, MutableByteView payload_out);
  HandshakeResult<bool> generate_ephemeral(MutableByteView out);
  HandshakeResult<bool> mix_dh(const PrivateKey& own, const PublicKey& peer);
  HandshakeError fail(HandshakeError error) {
    failed_ = true;
    return error;
  }

  SymmetricState symmetric_;
  bool initiator_;
  int step_ = 0;  // messages processed
  bool failed_ = false;
  PrivateKey local_static_;
  PublicKey local_static_public_;
  std::optional<PrivateKey> ephemeral_;
  std::optional<PublicKey> remote_static_;
  std::optional<PublicKey> remote_ephemeral_;
  std::optional<Psk> psk_;
};

}  // namespace zq::proto::noise
