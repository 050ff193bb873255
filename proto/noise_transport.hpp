#pragma once
// The transport phase of a finished Noise handshake: one CipherState per direction.

#include "proto/noise_cipher_state.hpp"
#include "runtime/bytes.hpp"

namespace zq::proto::noise {

inline constexpr std::size_t MAX_MESSAGE = 65535;  // the largest Noise message
inline constexpr std::size_t MAX_TRANSPORT_PAYLOAD = MAX_MESSAGE - TAG_LEN;

// An authentic transport message whose plaintext is decrypted run by run, in order, so that parts
// of it can go to buffers of their own while the rest is decrypted in place.
class MessageRuns {
 public:
  MessageRuns(AeadOpening opening, ByteView message)
      : opening_(std::move(opening)), message_(message) {}

  std::size_t plaintext_size() const { return message_.size() - TAG_LEN; }
  std::size_t decrypted() const { return done_; }
  // Decrypts the next `length` bytes of plaintext into out, which may be where they lie in the
  // message itself. Asking past the plaintext's end is a caller error and aborts.
  void next(std::size_t length, std::uint8_t* out);

 private:
  AeadOpening opening_;
  ByteView message_;
  std::size_t done_ = 0;
};

// Not safe for concurrent use within one direction: the owner serialises the calls that encrypt,
// and those that decrypt. The two directions share nothing that changes (write_message and
// encrypt touch only the sending state, read_message and decrypt only the receiving one), so one
// thread may encrypt while another decrypts.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive, const Hash& handshake_hash)
      : send_(std::move(send)), receive_(std::move(receive)), handshake_hash_(handshake_hash) {}

  // Encrypts a payload of at most MAX_TRANSPORT_PAYLOAD bytes into out (payload + TAG_LEN bytes).
  HandshakeResult<std::size_t> write_message(ByteView payload, MutableByteView out);
  // Decrypts a message of at most MAX_MESSAGE bytes into out (message - TAG_LEN bytes).
  HandshakeResult<std::size_t> read_message(ByteView message, MutableByteView out);
  // read_message in runs: the tag is checked (errors as read_message's) and the receiving nonce
  // moved on before any plaintext is written. The message must outlive the runs.
  HandshakeResult<MessageRuns> read_message_in_runs(ByteView message);
  HandshakeResult<Bytes> encrypt(ByteView payload);
  HandshakeResult<Bytes> decrypt(ByteView message);

  std::uint64_t sending_nonce() const { return send_.nonce(); }
  std::uint64_t receiving_nonce() const { return receive_.nonce(); }
  const Hash& handshake_hash() const { return handshake_hash_; }

 private:
  CipherState send_;
  CipherState receive_;
  Hash handshake_hash_;
};

}  // namespace zq::proto::noise
