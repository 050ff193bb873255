#include "platform/adapter_device.hpp"

#include <algorithm>
#include <cstring>

namespace zq::platform {

AdapterDevice::AdapterDevice(std::shared_ptr<AdapterSession> session, PacketReceiver packets)
    : session_(std::move(session)), packets_(std::move(packets)) {}

AdapterDevice::~AdapterDevice() {
  if (session_) session_->signal_shutdown();
  session_.reset();
  packets_.close();
}

boost::asio::awaitable<std::size_t> AdapterDevice::read(std::span<std::uint8_t> buffer) {
  auto packet = co_await packets_.receive();
  if (!packet) co_return 0;
  const std::size_t n = std::min(buffer.size(), packet->size());
  std::memcpy(buffer.data(), packet->data(), n);
  co_return n;
}

std::size_t AdapterDevice::write(ByteView packet) {
  if (packet.size() < MAX_WRITE && session_) session_->send(packet);
  return packet.size();
}

}  // namespace zq::platform
