// What a relay may send into a session: the input is a run of plaintexts, each behind a 2-byte
// big-endian length, sealed by the relay's side and delivered as records to a client session with
// two open streams whose flows read and return credit. A byte of 0xff as a length's high byte
// sends the next bytes unsealed instead, as a damaged record. Whatever arrives, the session must
// neither crash nor leak, and a closed session must have a reason.

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "tunnel/memory_carrier.hpp"
#include "tunnel/mux_stream.hpp"
#include "tunnel/session.hpp"

using namespace zq;
using namespace zq::tunnel;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> open_and_read(std::shared_ptr<Session> session, proto::TargetKind kind) {
  proto::Target target{kind, {proto::TargetAddr::Ipv4{{10, 0, 0, 1}}}, 443};
  auto stream = co_await open_stream(session, target);
  if (!stream) co_return;
  for (;;) {
    StreamRead read = co_await stream_recv(stream->recv);
    if (read.kind == StreamRead::Kind::Closed) co_return;
    if (read.kind == StreamRead::Kind::Chunk &&
        !co_await return_credit(stream->recv, read.data.size()))
      co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  proto::noise::CipherKey up, down;
  up[0] = 1;
  down[0] = 2;
  using proto::noise::CipherState;
  proto::noise::TransportState relay(CipherState(down), CipherState(up), {});

  rt::ManualClock clock;
  asio::io_context ctx;
  auto [client_end, relay_end] = make_memory_carrier_pair();
  SessionHandle handle = start_session(
      ctx.get_executor(), clock,
      proto::noise::TransportState(CipherState(up), CipherState(down), {}), std::move(client_end));
  asio::co_spawn(ctx, open_and_read(handle.session(), proto::TargetKind::Tcp), asio::detached);
  asio::co_spawn(ctx, open_and_read(handle.session(), proto::TargetKind::Udp), asio::detached);
  rt::run_until_idle(ctx);

  ByteView rest(data, size);
  while (rest.size() >= 2) {
    const bool raw = rest[0] == 0xff;
    const std::size_t n = std::min<std::size_t>(((rest[0] & 0x7f) << 8) | rest[1], rest.size() - 2);
    ByteView plain = rest.subspan(2, n);
    rest = rest.subspan(2 + n);
    Bytes message = raw ? Bytes(plain.begin(), plain.end()) : *relay.encrypt(plain);
    if (relay_end.outgoing.try_send(std::move(message)) != rt::SendStatus::Sent) break;
    rt::run_until_idle(ctx);
    while (relay_end.incoming.try_receive()) {
    }
    rt::run_until_idle(ctx);
  }
  if (handle->is_closed() && !handle->close_reason()) std::abort();
  handle = {};
  rt::run_until_idle(ctx);
  return 0;
}
