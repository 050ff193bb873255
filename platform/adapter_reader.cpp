#include "platform/adapter_reader.hpp"

#include <pthread.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

namespace zq::platform {

void adapter_read_loop(std::shared_ptr<AdapterSession> session, PacketSender packets) {
  // One packet at most 64 KiB; copied out into a buffer of exactly its length.
  std::vector<std::uint8_t> scratch(65536);
  for (;;) {
    std::size_t length = 0;
    bool have = false;
    while (!have) {
      for (int tries = 0; tries < RECEIVE_TRIES && !have; ++tries) {
        auto got = session->try_receive(scratch);
        if (got.kind == AdapterSession::Receive::Failed) return;
        if (got.kind == AdapterSession::Receive::Packet) {
          have = true;
          length = std::min(got.length, scratch.size());
        }
      }
      if (!have && !session->wait()) return;
    }
    if (!packets.send(Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(length)))) {
      return;
    }
  }
}

Result<std::thread> start_adapter_reader(std::shared_ptr<AdapterSession> session, PacketSender packets) {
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
