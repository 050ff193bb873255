/*
 * Seals and opens a session's records around one Noise transport state. Lengths are checked and
 * buffers sized before a lock is taken, and every cipher failure comes back as InvalidData.
 */
#include "tunnel/session_cipher.hpp"

namespace zq::tunnel {

using proto::HandshakeError;
using proto::NoiseError;
using proto::noise::TAG_LEN;

Status SessionCipher::seal(Bytes& buffer) {
  const std::size_t plain = buffer.size();
  // Grown before the views below are made, because a resize may move the storage: 100 plain bytes
  // become a 116-byte message.
  buffer.resize(plain + TAG_LEN);
  proto::HandshakeResult<std::size_t> written = HandshakeError::noise(NoiseError::State);
  {
    std::lock_guard lk(send_mu_);
    written = state_.write_message(ByteView(buffer.data(), plain), MutableByteView(buffer));
  }
  if (!written) {
    // Takes the tag space off again, so a failed call hands back the length it was given.
    buffer.resize(plain);
    return written.error().to_error(ErrorKind::InvalidData);
  }
  return {};
}

Status SessionCipher::open(Bytes& buffer) {
  if (buffer.size() < TAG_LEN) {
    return HandshakeError::noise(NoiseError::Input).to_error(ErrorKind::InvalidData);
  }
  // Cannot wrap after the check above; a message of just the tag opens to an empty buffer.
  const std::size_t plain = buffer.size() - TAG_LEN;
  proto::HandshakeResult<std::size_t> read = HandshakeError::noise(NoiseError::State);
  {
    std::lock_guard lk(receive_mu_);
    read = state_.read_message(ByteView(buffer), MutableByteView(buffer.data(), plain));
  }
  if (!read) return read.error().to_error(ErrorKind::InvalidData);
  buffer.resize(plain);
  return {};
}

Result<proto::noise::MessageRuns> SessionCipher::open_in_runs(ByteView message) {
  if (message.size() < TAG_LEN) {
    return HandshakeError::noise(NoiseError::Input).to_error(ErrorKind::InvalidData);
  }
  std::lock_guard lk(receive_mu_);
  auto runs = state_.read_message_in_runs(message);
  if (!runs) return runs.error().to_error(ErrorKind::InvalidData);
  return std::move(*runs);
}

}  // namespace zq::tunnel
