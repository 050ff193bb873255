#include "proto/noise_transport.hpp"

namespace zq::proto::noise {

HandshakeResult<std::size_t> TransportState::write_message(ByteView payload, MutableByteView out) {
  if (payload.size() > MAX_TRANSPORT_PAYLOAD) return HandshakeError::noise(NoiseError::Input);
  return send_.encrypt_with_ad({}, payload, out);
}

HandshakeResult<std::size_t> TransportState::read_message(ByteView message, MutableByteView out) {
  if (message.size() > MAX_MESSAGE) return HandshakeError::noise(NoiseError::Input);
  return receive_.decrypt_with_ad({}, message, out);
}

HandshakeResult<Bytes> TransportState::encrypt(ByteView payload) {
  Bytes out(payload.size() + TAG_LEN);
  auto written = write_message(payload, out);
  if (!written) return written.error();
  return out;
}

HandshakeResult<Bytes> TransportState::decrypt(ByteView message) {
  Bytes out(message.size() >= TAG_LEN ? message.size() - TAG_LEN : 0);
  auto written = read_message(message, out);
  if (!written) return written.error();
  return out;
}

}  // namespace zq::proto::noise
