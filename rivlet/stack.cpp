#include "rivlet/stack.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rivlet/log.hpp"
#include "rivlet/reassembly.hpp"
#include "rivlet/stack_shared.hpp"
#include "rivlet/tcp_session.hpp"
#include "rivlet/udp_session.hpp"
#include "runtime/random.hpp"

namespace rivlet {

namespace asio = boost::asio;
namespace fl = wire::tcp_flags;

zq::Status PacketSender::send(zq::ByteView packet) const {
  if (!stack_->write_packet(packet)) return zq::Error(zq::ErrorKind::BrokenPipe, CHANNEL_CLOSED);
  return {};
}

namespace {

// The timer task keeps the shared state alive for as long as it runs.
asio::awaitable<void> run_timers(std::shared_ptr<detail::StackShared> st) {
  co_await st->timers.run(*st->clock);
}

bool is_opening_syn(const wire::TcpHeader& h) {
  return h.has(fl::SYN) && !h.has(fl::ACK) && !h.has(fl::RST);
}

// Packets taken before the loop lets other tasks run; also the most taken in one burst.
constexpr int BURST = 64;

// Why a packet was not taken: refusals (junk) are expected and logged at TRACE only.
struct Refusal {
  bool junk;
  std::string text;
};

class DeviceLoop {
 public:
  DeviceLoop(std::shared_ptr<detail::StackShared> st, std::shared_ptr<AdapterDevice> device,
             zq::rt::Sender<StackStream> accept)
      : st_(std::move(st)), device_(std::move(device)), accept_(std::move(accept)) {}
  DeviceLoop(const DeviceLoop&) = delete;
  DeviceLoop& operator=(const DeviceLoop&) = delete;

  // A loop whose coroutine was destroyed without finishing (its executor went away) still lets
  // go of the device and the session table: sessions hold the shared state, so the table would
  // otherwise keep itself, and the device with it, alive for ever.
  ~DeviceLoop() {
    if (finished_) return;
    st_->timers.stop();
    st_->end_output();
    device_.reset();
    auto sessions = st_->take_all();
  }

  asio::awaitable<void> run() {
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_timers(st_), asio::detached);
    // Read into a buffer of one MTU, allocated once; a longer packet is cut by the device.
    std::vector<std::uint8_t> buffer(st_->config.mtu);
    int since_yield = 0;
    for (;;) {
      std::size_t n = co_await device_->read(buffer);
      if (n == 0) break;
      handle(zq::ByteView(buffer).first(n));
      int taken = 1;
      for (; taken < BURST; ++taken) {
        auto more = device_->try_read(buffer);
        if (!more || *more == 0) break;
        handle(zq::ByteView(buffer).first(*more));
      }
      // The packets at hand are handled: one ACK per flow goes out now, and the peer's answer
      // to it is usually waiting by the time the device is read again.
      end_burst();
      since_yield += taken;
      if (since_yield >= BURST) {
        since_yield = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
    finish();
  }

 private:
  void handle(zq::ByteView bytes) {
    if (auto refused = process(bytes)) {
      if (refused->junk) {
        ZQ_LOG_TRACE(LOG_STACK, "Received junk data: {}", refused->text);
      } else {
        ZQ_LOG_WARN(LOG_STACK, "process_device_read error: {}", refused->text);
      }
    }
  }

  std::optional<Refusal> process(zq::ByteView bytes) {
    auto parsed = wire::parse_packet(bytes);
    if (!parsed) {
      (void)accept_.try_send(UnknownNetwork{zq::Bytes(bytes.begin(), bytes.end())});
      return std::nullopt;
    }
    const wire::ParsedPacket& p = *parsed;
    if (p.fragment) {
      // Fragments wait for the rest; the whole packet goes the way of an unfragmented one.
      const std::optional<zq::Bytes> whole = reassembly_.add(p, st_->clock->now());
      return whole ? process(*whole) : std::nullopt;
    }
    if (p.transport == wire::Transport::Unknown) {
      (void)accept_.try_send(UnknownTransport{p.src_ip(), p.dst_ip(), p.protocol,
                                              zq::Bytes(p.payload.begin(), p.payload.end()),
                                              st_->config.mtu, PacketSender(st_)});
      return std::nullopt;
    }
    const bool tcp = p.transport == wire::Transport::Tcp;
    const SessionKey key{p.src(), p.dst(), tcp};
    auto session = st_->find(key);
    if (session && tcp && is_opening_syn(p.tcp) && session->yields_to_syn()) {
      // A new connection reuses the key of one in TIME-WAIT: the old one gives way.
      static_cast<detail::TcpSession&>(*session).detach_from_table();
      session.reset();
    }
    if (session) {
      ZQ_LOG_TRACE(LOG_STACK, "packet sent to stream: {} len {}", key, p.payload.size());
      if (session->on_packet(p)) burst_.push_back(std::move(session));
      return std::nullopt;
    }
    if (st_->config.refuse_ipv6 && p.dst_ip().is_v6()) {
      if (tcp && p.tcp.has(fl::SYN) && !p.tcp.has(fl::RST)) {
        // Refused at once (RST|ACK acknowledging the SYN) so the application falls back to IPv4.
        send_reset(key, static_cast<std::uint32_t>(zq::rt::thread_rng().next()), p.tcp.seq + 1);
      }
      return Refusal{true, fmt::format("IPv6 refused: {}", key.dst)};
    }
    if (tcp) return is_opening_syn(p.tcp) ? open_tcp(key, p) : refuse_segment(key, p);
    return open_udp(key, p);
  }

  // A TCP segment of an unknown flow that is not an opening SYN (RFC 9293 §3.10.7.1): a reset
  // the peer accepts carries the sequence number its segment acknowledged.
  std::optional<Refusal> refuse_segment(const SessionKey& key, const wire::ParsedPacket& p) {
    const wire::TcpHeader& h = p.tcp;
    if (!h.has(fl::RST)) {
      const std::uint32_t seq = h.has(fl::ACK) ? h.ack : 0;
      send_reset(key, seq,
                 h.seq + static_cast<std::uint32_t>(p.payload.size()) + (h.has(fl::SYN) ? 1 : 0) +
                     (h.has(fl::FIN) ? 1 : 0));
    }
    return Refusal{true, fmt::format("Invalid TCP packet: {} {}", key, h.summary())};
  }

  std::optional<Refusal> open_tcp(const SessionKey& key, const wire::ParsedPacket& p) {
    const std::uint64_t count = TCP_SESSION_COUNT.fetch_add(1) + 1;
    auto session = std::make_shared<detail::TcpSession>(
        st_, key, Segment::from(p.tcp, p.payload),
        static_cast<std::uint32_t>(zq::rt::thread_rng().next()));
    session->start(count);
    return hand_over(session, StackTcpStream(session));
  }

  std::optional<Refusal> open_udp(const SessionKey& key, const wire::ParsedPacket& p) {
    auto session = std::make_shared<detail::UdpSession>(st_, key, p.payload);
    return hand_over(session, StackUdpStream(session));
  }

  // Enters the session, then gives its stream to the engine. In this order: the engine may
  // release the stream on another thread at once, and the release must find the entry it removes.
  std::optional<Refusal> hand_over(const std::shared_ptr<detail::Session>& session,
                                   StackStream stream) {
    st_->insert(session);
    ZQ_LOG_DEBUG(LOG_STACK, "session created: {}", session->key());
    if (accept_.try_send(std::move(stream)) != zq::rt::SendStatus::Sent) {
      // The stream is released here, which leaves the table again (and refuses a TCP
      // connection with RST).
      return Refusal{false, StackError::send_error().text()};
    }
    return std::nullopt;
  }

  void send_reset(const SessionKey& key, std::uint32_t seq, std::uint32_t ack) {
    wire::TcpHeader h;
    h.src_port = key.dst.port;
    h.dst_port = key.src.port;
    h.seq = seq;
    h.ack = ack;
    h.flags = fl::RST | fl::ACK;
    const zq::MutableByteView buf = detail::packet_scratch();
    const std::size_t n = wire::build_tcp_packet(buf, key.dst, key.src, h, {});
    if (!st_->write_packet(buf.first(n)))
      ZQ_LOG_WARN(LOG_TCP, "Error sending RST/ACK packet: {}", CHANNEL_CLOSED);
  }

  void end_burst() {
    for (auto& s : burst_) s->on_burst_end();
    burst_.clear();
  }

  void finish() {
    finished_ = true;
    ZQ_LOG_DEBUG(LOG_STACK, "device loop ended: end of input");
    st_->timers.stop();
    st_->end_output();
    device_.reset();
    for (auto& s : st_->take_all()) s->on_stack_end();
    accept_.close();
  }

  std::shared_ptr<detail::StackShared> st_;
  std::shared_ptr<AdapterDevice> device_;
  zq::rt::Sender<StackStream> accept_;
  std::vector<std::shared_ptr<detail::Session>> burst_;  // sessions owed on_burst_end()
  Reassembler reassembly_{st_->config.reassembly};       // after st_
  bool finished_ = false;
};

// The loop object lives in the coroutine's frame (a parameter, not a lambda capture).
asio::awaitable<void> run_loop(std::shared_ptr<DeviceLoop> loop) { co_await loop->run(); }

}  // namespace

NetStack::NetStack(const asio::any_io_executor& executor, NetStackConfig config,
                   std::shared_ptr<AdapterDevice> device, zq::rt::Clock& clock) {
  if (!config.tcp_config) config.tcp_config = std::make_shared<TcpConfig>();
  shared_ = std::make_shared<detail::StackShared>(std::move(config), device, clock);
  auto [tx, rx] = zq::rt::make_unbounded_channel<StackStream>();
  accept_rx_ = std::move(rx);
  auto loop = std::make_shared<DeviceLoop>(shared_, std::move(device), std::move(tx));
  asio::co_spawn(executor, run_loop(std::move(loop)), asio::detached);
}

asio::awaitable<zq::Result<StackStream, StackError>> NetStack::accept() {
  std::optional<StackStream> s = co_await accept_rx_.receive();
  if (!s) co_return StackError::accept_error();
  co_return std::move(*s);
}

std::size_t NetStack::session_count() const { return shared_->session_count(); }

}  // namespace rivlet
