/*
 * Puts the stack's TCP and UDP streams behind the flow interfaces. Each wrapper owns its stream,
 * takes the two addresses from the stream's key and forwards I/O to it. The write helper works on
 * the TCP interface alone, so it serves wrapped and in-memory streams alike.
 */
#include "core/flow_stream.hpp"

namespace zq::core {

namespace asio = boost::asio;

namespace {

class StackTcpFlow final : public TcpFlowStream {
 public:
  explicit StackTcpFlow(rivlet::StackTcpStream stream) : stream_(std::move(stream)) {}

  const rivlet::SocketAddress& source() const override { return stream_.key().src; }
  const rivlet::SocketAddress& destination() const override { return stream_.key().dst; }
  asio::awaitable<Result<std::size_t>> read(MutableByteView buffer) override {
    return stream_.read(buffer);
  }
  asio::awaitable<Result<std::size_t>> write(ByteView data) override {
    // Answered without touching the stack, so that a result of 0 for non-empty data keeps its one
    // meaning: nothing was taken.
    if (data.empty()) return empty_write();
    return stream_.write(data);
  }
  asio::awaitable<Status> shutdown() override { return stream_.shutdown(); }

 private:
  // A coroutine of its own, because a co_return inside write would turn that into a coroutine too,
  // and it could no longer return the stack's awaitable directly.
  static asio::awaitable<Result<std::size_t>> empty_write() { co_return std::size_t{0}; }
  rivlet::StackTcpStream stream_;
};

class StackUdpFlow final : public UdpFlowStream {
 public:
  explicit StackUdpFlow(rivlet::StackUdpStream stream) : stream_(std::move(stream)) {}

  const rivlet::SocketAddress& source() const override { return stream_.key().src; }
  const rivlet::SocketAddress& destination() const override { return stream_.key().dst; }
  asio::awaitable<Result<std::size_t>> read(MutableByteView buffer) override {
    return stream_.read(buffer);
  }
  asio::awaitable<Status> write(ByteView datagram) override {
    auto r = co_await stream_.write(datagram);
    if (!r) co_return std::move(r).error();
    co_return Status{};
  }

 private:
  rivlet::StackUdpStream stream_;
};

}  // namespace

std::unique_ptr<TcpFlowStream> wrap_stack_stream(rivlet::StackTcpStream stream) {
  return std::make_unique<StackTcpFlow>(std::move(stream));
}

std::unique_ptr<UdpFlowStream> wrap_stack_stream(rivlet::StackUdpStream stream) {
  return std::make_unique<StackUdpFlow>(std::move(stream));
}

Error write_zero_error() { return Error(ErrorKind::WriteZero, "write zero"); }

// The view does not own its bytes, so the caller must keep them and the stream alive until the
// awaitable completes.
asio::awaitable<Status> write_all(TcpFlowStream& stream, ByteView data) {
  while (!data.empty()) {
    auto r = co_await stream.write(data);
    if (!r) co_return std::move(r).error();
    if (*r == 0) co_return write_zero_error();
    // Drops what was taken: if 4 of 10 bytes went out, the next round offers the last 6.
    data = data.subspan(*r);
  }
  co_return Status{};
}

}  // namespace zq::core
