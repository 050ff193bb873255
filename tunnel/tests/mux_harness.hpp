#pragma once
// Shared pieces of the multiplexer tests: a matching pair of transport states, a way to run a
// coroutine on a single-threaded context, and a raw relay end that reads and writes records by
// hand (for what a well-behaved peer never sends).

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proto/frame.hpp"
#include "proto/noise_transport.hpp"
#include "runtime/random.hpp"
#include "runtime/tests/spawn_util.hpp"
#include "tunnel/carrier_conn.hpp"

namespace zq::tunnel::testing {

namespace asio = boost::asio;
using proto::Frame;
using proto::FrameKind;

struct TransportPair {
  proto::noise::TransportState client;
  proto::noise::TransportState relay;
};

inline TransportPair make_transport_pair() {
  proto::noise::CipherKey up, down;
  (void)rt::fill_random(up.span());
  (void)rt::fill_random(down.span());
  using proto::noise::CipherState;
  return {proto::noise::TransportState(CipherState(up), CipherState(down), {}),
          proto::noise::TransportState(CipherState(down), CipherState(up), {})};
}

using rt::testing::Pending;
using rt::testing::spawn;

inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The relay's end of a carrier, driven by hand.
class RawPeer {
 public:
  RawPeer(proto::noise::TransportState relay, CarrierConn conn)
      : state_(std::move(relay)), conn_(std::move(conn)) {}

  // One record holding these frames.
  void send_frames(const std::vector<Frame>& frames) {
    Bytes plain;
    for (const Frame& f : frames) (void)proto::encode_frame(f, plain);
    send_plaintext(plain);
  }
  void send_plaintext(ByteView plain) { send_message(*state_.encrypt(plain)); }
  // A message exactly as given (no encryption).
  void send_message(Bytes message) {
    if (conn_.outgoing.try_send(std::move(message)) != rt::SendStatus::Sent)
      throw std::runtime_error("peer queue full");
  }
  // Ends the client's incoming channel.
  void close_sending() { conn_.outgoing = {}; }

  // Takes n messages that were put in the carrier unencrypted (to keep the writer waiting).
  void skip_raw(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) (void)conn_.incoming.try_receive();
  }
  // Every record the client has sent so far, decrypted.
  std::vector<Bytes> take_plaintexts() {
    std::vector<Bytes> out;
    while (auto message = conn_.incoming.try_receive()) out.push_back(*state_.decrypt(*message));
    return out;
  }
  // Every frame the client has sent so far, Padding dropped.
  std::vector<Frame> take_frames() {
    std::vector<Frame> out;
    for (const Bytes& plain : take_plaintexts()) {
      auto frames = proto::decode_frames(plain);
      out.insert(out.end(), frames->begin(), frames->end());
    }
    return out;
  }
  // Frames of one kind among take_frames().
  std::vector<Frame> take_frames(FrameKind kind) {
    std::vector<Frame> out;
    for (Frame& f : take_frames()) {
      if (f.kind == kind) out.push_back(std::move(f));
    }
    return out;
  }

  CarrierConn& conn() { return conn_; }

 private:
  proto::noise::TransportState state_;
  CarrierConn conn_;
};

}  // namespace zq::tunnel::testing
