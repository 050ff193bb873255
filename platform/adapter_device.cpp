#include "platform/adapter_device.hpp"

#include <algorithm>
#include <cstring>

namespace zq::platform {

AdapterSessionDevice::AdapterSessionDevice(std::shared_ptr<AdapterSession> session, PacketReceiver packets)
    : session_(std::move(session)), packets_(std::move(packets)) {}

AdapterSessionDevice::~AdapterSessionDevice() {
  if (session_) session_->signal_shutdown();
  session_.reset();
  packets_.close();
}

namespace {
std::size_t copy_out(const Bytes& packet, MutableByteView buffer) {
  const std::size_t n = std::min(buffer.size(), packet.size());
  std::memcpy(buffer.data(), packet.data(), n);
  return n;
}
}  // namespace

boost::asio::awaitable<std::size_t> AdapterSessionDevice::read(MutableByteView buffer) {
  auto packet = co_await packets_.receive();
  co_return packet ? copy_out(*packet, buffer) : 0;
}

std::optional<std::size_t> AdapterSessionDevice::try_read(MutableByteView buffer) {
  auto packet = packets_.try_receive();
  if (!packet) return std::nullopt;
  return copy_out(*packet, buffer);
}

void AdapterSessionDevice::write(ByteView packet) {
  if (packet.size() < MAX_WRITE && session_) session_->send(packet);
}

}  // namespace zq::platform
