#include "platform/adapter_reader.hpp"

#include <pthread.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

namespace zq::platform {

void adapter_read_loop(std::shared_ptr<AdapterSession> session, PacketSender packets) {
  // One packet at most 64 KiB; copied out into a buffer of exactly its length. The receive runs
  // under the channel's lock, so the stack may read the session itself past an empty queue
  // without reordering (packet_channel.hpp).
  std::vector<std::uint8_t> scratch(65536);
  const auto pull = [&](Bytes& packet) {
    auto got = session->try_receive(scratch);
    switch (got.kind) {
      case AdapterSession::Receive::Failed: return PacketSender::Pulled::Failed;
      case AdapterSession::Receive::Empty: return PacketSender::Pulled::Empty;
      case AdapterSession::Receive::Packet: break;
    }
    const std::size_t length = std::min(got.length, scratch.size());
    packet.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(length));
    return PacketSender::Pulled::Packet;
  };
  for (;;) {
    if (!packets.wait_for_sleeper(STACK_BUSY)) return;
    bool have = false;
    for (int tries = 0; tries < RECEIVE_TRIES && !have; ++tries) {
      switch (packets.send_from(pull)) {
        case PacketSender::SendFrom::Sent: have = true; break;
        case PacketSender::SendFrom::Empty: break;
        case PacketSender::SendFrom::Failed:
        case PacketSender::SendFrom::Closed: return;
      }
    }
    if (!have && !session->wait()) return;
  }
}

Result<std::thread> start_adapter_reader(std::shared_ptr<AdapterSession> session,
                                         PacketSender packets) {
  try {
    std::thread thread([session = std::move(session), packets = std::move(packets)]() mutable {
      pthread_setname_np(pthread_self(), "wintun-read");
      adapter_read_loop(std::move(session), std::move(packets));
    });
    return thread;
  } catch (const std::system_error& e) {
    return other_error(e.what());
  }
}

}  // namespace zq::platform
