#include "platform/adapter_device.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zq::platform {

AdapterSessionDevice::AdapterSessionDevice(std::shared_ptr<AdapterSession> session,
                                           PacketReceiver packets)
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
  if (auto n = try_read(buffer)) co_return *n;
  // Right after the stack has answered a burst, the sender's next one is usually some tens of
  // microseconds away: keep looking for it, letting other tasks run between looks, before the
  // wait goes to the reader thread, whose wake-up and hand-over cost about as long again.
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + KEEP_LOOKING;
  while (std::chrono::steady_clock::now() < until) {
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    if (auto n = try_read(buffer)) co_return *n;
  }
  auto packet = co_await packets_.receive();
  co_return packet ? copy_out(*packet, buffer) : 0;
}

std::optional<std::size_t> AdapterSessionDevice::try_read(MutableByteView buffer) {
  // Past an empty queue the session is read here, on the stack's thread: a stack that keeps up
  // then takes the packets its own replies set off without waiting for the reader thread. A
  // failed receive is left to the reader thread, which sees it too and ends the input.
  std::size_t direct = 0;
  auto packet = packets_.try_receive_or([&] {
    if (!session_) return;
    auto got = session_->try_receive(buffer);
    if (got.kind == AdapterSession::Receive::Packet) direct = std::min(got.length, buffer.size());
  });
  if (packet) return copy_out(*packet, buffer);
  if (direct > 0) return direct;
  return std::nullopt;
}

void AdapterSessionDevice::write(ByteView packet) {
  if (packet.size() < MAX_WRITE && session_) session_->send(packet);
}

bool AdapterSessionDevice::can_segment() const { return session_ && session_->can_segment(); }

void AdapterSessionDevice::write_segmented(ByteView packet, std::uint16_t segment_size) {
  if (packet.size() < MAX_WRITE && session_) session_->send_segmented(packet, segment_size);
}

}  // namespace zq::platform
