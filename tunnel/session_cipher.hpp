#pragma once
// The Noise transport state of a session, shared by its reader (decryption) and its writer
// (encryption). Each direction has its own key and nonce, and so its own lock, held for one
// operation only: the reader never waits while the writer seals a record, nor the other way round.

#include <mutex>

#include "proto/noise_transport.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::tunnel {

class SessionCipher {
 public:
  explicit SessionCipher(proto::noise::TransportState state) : state_(std::move(state)) {}
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  // Encrypts `buffer` in place as one transport message; it grows by the 16-byte tag.
  // Errors are InvalidData with the "noise: {}" text.
  Status seal(Bytes& buffer);
  // Decrypts one transport message in place; `buffer` shrinks to the plaintext. A message shorter
  // than the tag, or one that does not authenticate, fails with InvalidData and the "noise: {}"
  // text, and leaves the receiving nonce as it was.
  Status open(Bytes& buffer);

  // open() for a plaintext that goes to several buffers: the message is authenticated (failing
  // as open() does) before the caller decrypts it run by run, in place or elsewhere.
  Result<proto::noise::MessageRuns> open_in_runs(ByteView message);

 private:
  std::mutex send_mu_;     // guards the sending direction of state_
  std::mutex receive_mu_;  // guards the receiving direction of state_
  proto::noise::TransportState state_;
};

}  // namespace zq::tunnel
