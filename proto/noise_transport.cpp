/*
 * Bounds the size of transport messages and passes them to the CipherState of their direction,
 * with empty associated data. The Bytes-returning calls size a buffer and go through the
 * view-based ones, so the same limits apply to both.
 */
#include "proto/noise_transport.hpp"

#include <cstdlib>

namespace zq::proto::noise {

HandshakeResult<std::size_t> TransportState::write_message(ByteView payload, MutableByteView out) {
  // Checked before send_ is touched; the limit leaves room for the tag within MAX_MESSAGE.
  if (payload.size() > MAX_TRANSPORT_PAYLOAD) return HandshakeError::noise(NoiseError::Input);
  return send_.encrypt_with_ad({}, payload, out);
}

HandshakeResult<std::size_t> TransportState::read_message(ByteView message, MutableByteView out) {
  if (message.size() > MAX_MESSAGE) return HandshakeError::noise(NoiseError::Input);
  return receive_.decrypt_with_ad({}, message, out);
}

HandshakeResult<MessageRuns> TransportState::read_message_in_runs(ByteView message) {
  if (message.size() > MAX_MESSAGE) return HandshakeError::noise(NoiseError::Input);
  auto opening = receive_.decrypt_with_ad_in_runs({}, message);
  if (!opening) return opening.error();
  return MessageRuns(std::move(*opening), message);
}

void MessageRuns::next(std::size_t length, std::uint8_t* out) {
  // Since done_ never passes plaintext_size(), the subtraction cannot wrap, whereas done_ + length
  // could.
  if (length > plaintext_size() - done_) std::abort();
  opening_.decrypt(message_.subspan(done_, length), out);
  done_ += length;
}

HandshakeResult<Bytes> TransportState::encrypt(ByteView payload) {
  Bytes out(payload.size() + TAG_LEN);
  auto written = write_message(payload, out);
  if (!written) return written.error();
  return out;
}

HandshakeResult<Bytes> TransportState::decrypt(ByteView message) {
  // A message shorter than the tag gets an empty buffer instead of a wrapped, huge size.
  Bytes out(message.size() >= TAG_LEN ? message.size() - TAG_LEN : 0);
  auto written = read_message(message, out);
  if (!written) return written.error();
  return out;
}

}  // namespace zq::proto::noise
