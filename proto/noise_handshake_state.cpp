/*
 * Runs a two-message key agreement in which both sides mix the same public keys, shared secrets
 * and ciphertexts into a symmetric state in the same order, and so end with the same transport
 * keys. step_ counts finished messages and, with the role, decides whether reading or writing
 * comes next. The public read and write calls check that, pass on to the handler for the message
 * and mark the object failed on error, since the symmetric state may by then be half advanced.
 * After both messages, into_transport() splits that state into one key per direction.
 */
#include "proto/noise_handshake_state.hpp"

#include <algorithm>

namespace zq::proto::noise {

namespace {

HandshakeError error(NoiseError e) { return HandshakeError::noise(e); }

// Needs at least DH_LEN bytes; the callers check the message length first.
PublicKey read_key(ByteView bytes) {
  PublicKey key;
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

}  // namespace

HandshakeState::HandshakeState(bool initiator, ByteView prologue, const PrivateKey& local_static,
                               std::optional<PublicKey> remote_static)
    : symmetric_(IKPSK2_PROTOCOL),
      initiator_(initiator),
      local_static_(local_static),
      local_static_public_(x25519_public(local_static)),
      remote_static_(remote_static) {
  // Both sides must pass the same prologue, or their hashes differ and the first tag check fails.
  symmetric_.mix_hash(prologue);
  // Pre-message "<- s": both sides hash the responder's static key.
  symmetric_.mix_hash(initiator ? ByteView(*remote_static_) : ByteView(local_static_public_));
}

HandshakeResult<HandshakeState> HandshakeState::initiator(std::string_view protocol_name,
                                                          ByteView prologue,
                                                          const PrivateKey& local_static,
                                                          const PublicKey& remote_static,
                                                          std::optional<Psk> psk) {
  if (protocol_name != IKPSK2_PROTOCOL) return error(NoiseError::Pattern);
  HandshakeState state(true, prologue, local_static, remote_static);
  state.psk_ = std::move(psk);
  return state;
}

HandshakeResult<HandshakeState> HandshakeState::responder(std::string_view protocol_name,
                                                          ByteView prologue,
                                                          const PrivateKey& local_static) {
  if (protocol_name != IKPSK2_PROTOCOL) return error(NoiseError::Pattern);
  return HandshakeState(false, prologue, local_static, std::nullopt);
}

HandshakeResult<bool> HandshakeState::set_psk(const Psk& psk) {
  // Between the two messages is still in time, as the PSK is mixed in only during message 2. A
  // refusal here does not mark the handshake failed.
  if (failed_ || step_ >= 2) return error(NoiseError::State);
  psk_ = psk;
  return true;
}

HandshakeResult<std::size_t> HandshakeState::write_message(ByteView payload, MutableByteView out) {
  // The initiator writes at step 0 and the responder at step 1: a responder at step 0 gives false
  // != true and is refused. Even such a call out of turn ends the handshake.
  if (failed_ || step_ >= 2 || initiator_ != (step_ == 0)) return fail(error(NoiseError::State));
  auto written = step_ == 0 ? write_first(payload, out) : write_second(payload, out);
  if (!written) return fail(written.error());
  ++step_;
  return written;
}

HandshakeResult<Bytes> HandshakeState::write_message(ByteView payload) {
  Bytes out(MAX_MESSAGE);
  auto written = write_message(payload, out);
  if (!written) return written.error();
  out.resize(*written);
  return out;
}

HandshakeResult<std::size_t> HandshakeState::read_message(ByteView message,
                                                          MutableByteView payload_out) {
  if (failed_ || step_ >= 2 || initiator_ != (step_ == 1)) return fail(error(NoiseError::State));
  auto read = step_ == 0 ? read_first(message, payload_out) : read_second(message, payload_out);
  if (!read) {
    // Clears the whole buffer, so a caller that overlooks the error finds no partial payload.
    wipe(payload_out);
    return fail(read.error());
  }
  ++step_;
  return read;
}

HandshakeResult<Bytes> HandshakeState::read_message(ByteView message) {
  // The payload is shorter than the message by the fixed overhead, so this size suffices and is
  // cut down afterwards.
  Bytes payload(message.size());
  auto read = read_message(message, payload);
  if (!read) return read.error();
  payload.resize(*read);
  return payload;
}

HandshakeResult<TransportState> HandshakeState::into_transport() && {
  if (!is_finished()) return error(NoiseError::State);
  auto [initiator_to_responder, responder_to_initiator] = symmetric_.split();
  // The sending direction goes first, so the two roles pass the pair in opposite order and one
  // side's sending key is the other's receiving key.
  if (initiator_)
    return TransportState(initiator_to_responder, responder_to_initiator, handshake_hash());
  return TransportState(responder_to_initiator, initiator_to_responder, handshake_hash());
}

// "e": a fresh (or fixed) ephemeral key, sent in the clear; with a PSK it also keys the cipher.
HandshakeResult<bool> HandshakeState::generate_ephemeral(MutableByteView out) {
  if (!ephemeral_) {
    ephemeral_ = x25519_generate();
    if (!ephemeral_) return error(NoiseError::Prereq);  // no randomness
  }
  const PublicKey pub = x25519_public(*ephemeral_);
  std::copy(pub.begin(), pub.end(), out.begin());
  // read_first() and read_second() repeat these two steps on the received key; a change on one
  // side alone makes the later tags fail.
  symmetric_.mix_hash(pub);
  symmetric_.mix_key(pub);
  return true;
}

HandshakeResult<bool> HandshakeState::mix_dh(const PrivateKey& own, const PublicKey& peer) {
  auto shared = x25519(own, peer);
  if (!shared) return error(NoiseError::Dh);
  symmetric_.mix_key(shared->span());
  return true;
}

// -> e, es, s, ss
HandshakeResult<std::size_t> HandshakeState::write_first(ByteView payload, MutableByteView out) {
  // The 96 bytes are 32 for the ephemeral key, 48 for the sealed static key and 16 for the
  // payload's tag, so a 12-byte payload gives 108.
  const std::size_t length = MESSAGE1_OVERHEAD + payload.size();
  if (length > MAX_MESSAGE || length > out.size()) return error(NoiseError::Input);
  if (auto r = generate_ephemeral(out.first(DH_LEN)); !r) return r.error();
  // es has to come before the static key is sealed: until then the cipher key depends only on
  // public values.
  if (auto r = mix_dh(*ephemeral_, *remote_static_); !r) return r.error();
  auto s = symmetric_.encrypt_and_hash(local_static_public_, out.subspan(DH_LEN, DH_LEN + TAG_LEN));
  if (!s) return s.error();
  if (auto r = mix_dh(local_static_, *remote_static_); !r) return r.error();
  // The payload starts at 96 - 16 = 80, right after the sealed static key, and its tag ends the
  // message.
  auto p = symmetric_.encrypt_and_hash(payload, out.subspan(MESSAGE1_OVERHEAD - TAG_LEN));
  if (!p) return p.error();
  return length;
}

// <- e, ee, se, psk
HandshakeResult<std::size_t> HandshakeState::write_second(ByteView payload, MutableByteView out) {
  // A missing PSK fails the whole handshake through write_message(), so the responder must call
  // set_psk() before it writes.
  if (!psk_) return error(NoiseError::Prereq);
  const std::size_t length = MESSAGE2_OVERHEAD + payload.size();
  if (length > MAX_MESSAGE || length > out.size()) return error(NoiseError::Input);
  if (auto r = generate_ephemeral(out.first(DH_LEN)); !r) return r.error();
  // ee, then se. The responder uses its ephemeral key for both, and read_second() reaches the same
  // two secrets from the initiator's ephemeral and static keys.
  if (auto r = mix_dh(*ephemeral_, *remote_ephemeral_); !r) return r.error();
  if (auto r = mix_dh(*ephemeral_, *remote_static_); !r) return r.error();
  symmetric_.mix_key_and_hash(psk_->span());
  auto p = symmetric_.encrypt_and_hash(payload, out.subspan(DH_LEN));
  if (!p) return p.error();
  return length;
}

HandshakeResult<std::size_t> HandshakeState::read_first(ByteView message,
                                                        MutableByteView payload_out) {
  if (message.size() < MESSAGE1_OVERHEAD || message.size() > MAX_MESSAGE ||
      payload_out.size() < message.size() - MESSAGE1_OVERHEAD) {
    return error(NoiseError::Input);
  }
  remote_ephemeral_ = read_key(message.first(DH_LEN));
  symmetric_.mix_hash(*remote_ephemeral_);
  symmetric_.mix_key(*remote_ephemeral_);
  if (auto r = mix_dh(local_static_, *remote_ephemeral_); !r) return r.error();
  PublicKey remote_static;
  auto s = symmetric_.decrypt_and_hash(message.subspan(DH_LEN, DH_LEN + TAG_LEN), remote_static);
  if (!s) return s.error();
  // Set before the payload's tag is checked, so remote_static() should be relied on only once
  // read_message() has succeeded.
  remote_static_ = remote_static;
  if (auto r = mix_dh(local_static_, *remote_static_); !r) return r.error();
  return symmetric_.decrypt_and_hash(message.subspan(MESSAGE1_OVERHEAD - TAG_LEN), payload_out);
}

HandshakeResult<std::size_t> HandshakeState::read_second(ByteView message,
                                                         MutableByteView payload_out) {
  if (!psk_) return error(NoiseError::Prereq);
  if (message.size() < MESSAGE2_OVERHEAD || message.size() > MAX_MESSAGE ||
      payload_out.size() < message.size() - MESSAGE2_OVERHEAD) {
    return error(NoiseError::Input);
  }
  remote_ephemeral_ = read_key(message.first(DH_LEN));
  symmetric_.mix_hash(*remote_ephemeral_);
  symmetric_.mix_key(*remote_ephemeral_);
  // Needs the ephemeral key that write_first() left in ephemeral_, as the responder computed ee
  // against its public half.
  if (auto r = mix_dh(*ephemeral_, *remote_ephemeral_); !r) return r.error();
  if (auto r = mix_dh(local_static_, *remote_ephemeral_); !r) return r.error();
  symmetric_.mix_key_and_hash(psk_->span());
  return symmetric_.decrypt_and_hash(message.subspan(DH_LEN), payload_out);
}

}  // namespace zq::proto::noise
