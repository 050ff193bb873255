// Bulk TCP payload through one flow of the stack, on one core: the stack under test on one side
// and, on the other, a scripted kernel that sends full segments as fast as the window allows
// (upload) or acknowledges everything it gets (download). The scripted side builds its packets
// in place, so what is measured is the stack: parse, control block, copies, checksums, replies.
//
// Goal: at least 1 GB/s of payload in each direction.

#include <benchmark/benchmark.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rivlet/stack.hpp"
#include "rivlet/wire/packet.hpp"
#include "runtime/notify.hpp"

namespace {

namespace asio = boost::asio;
using namespace rivlet;
namespace fl = wire::tcp_flags;

const SocketAddress APP{IpAddress::v4({10, 0, 0, 2}), 40000};
const SocketAddress REMOTE{IpAddress::v4({10, 0, 0, 1}), 443};
constexpr std::size_t SEGMENT = 1460;

// The application's kernel, scripted. Upload: sends `total` bytes in full segments within the
// stack's window. Download: acknowledges whatever arrives in order.
class ScriptedKernel final : public AdapterDevice {
 public:
  explicit ScriptedKernel(std::size_t upload_total) : upload_left_(upload_total) {
    std::memset(payload_, 'x', sizeof payload_);
  }

  std::size_t downloaded = 0;
  bool finished_upload() const { return upload_left_ == 0; }

  asio::awaitable<std::size_t> read(zq::MutableByteView buffer) override {
    for (;;) {
      if (auto n = try_read(buffer)) co_return *n;
      if (closed_) co_return 0;
      co_await wake_.notified();
    }
  }

  std::optional<std::size_t> try_read(zq::MutableByteView buffer) override {
    wire::TcpHeader h;
    h.src_port = APP.port;
    h.dst_port = REMOTE.port;
    h.window = 65535;
    if (!syn_sent_) {
      syn_sent_ = true;
      h.seq = snd_nxt_++;
      h.flags = fl::SYN;
      const std::uint16_t mss = SEGMENT;
      (void)h.set_mss_options(std::span<const std::uint16_t>(&mss, 1));
      return wire::build_tcp_packet(buffer, APP, REMOTE, h, {});
    }
    if (!established_) return std::nullopt;
    h.ack = rcv_nxt_;
    if (ack_pending_) {
      ack_pending_ = false;
      h.seq = snd_nxt_;
      h.flags = fl::ACK;
      return wire::build_tcp_packet(buffer, APP, REMOTE, h, {});
    }
    const std::uint32_t in_flight = snd_nxt_ - peer_ack_;
    if (upload_left_ == 0 || in_flight + SEGMENT > peer_window_) return std::nullopt;
    const std::size_t n = std::min(SEGMENT, upload_left_);
    h.seq = snd_nxt_;
    h.flags = fl::ACK | fl::PSH;
    snd_nxt_ += static_cast<std::uint32_t>(n);
    upload_left_ -= n;
    return wire::build_tcp_packet(buffer, APP, REMOTE, h, zq::ByteView(payload_, n));
  }

  void write(zq::ByteView packet) override {
    auto p = wire::parse_packet(packet);
    if (!p || p->transport != wire::Transport::Tcp) return;
    const wire::TcpHeader& h = p->tcp;
    if (h.has(fl::SYN)) {
      rcv_nxt_ = h.seq + 1;
      established_ = true;
      ack_pending_ = true;
    }
    if (h.has(fl::ACK)) {
      peer_ack_ = h.ack;
      peer_window_ = h.window;
    }
    if (!p->payload.empty() && h.seq == rcv_nxt_) {
      rcv_nxt_ += static_cast<std::uint32_t>(p->payload.size());
      downloaded += p->payload.size();
      ack_pending_ = true;
    }
    wake_.notify();
  }

  void close() {
    closed_ = true;
    wake_.notify();
  }

 private:
  std::uint8_t payload_[SEGMENT];
  std::size_t upload_left_;
  std::uint32_t snd_nxt_ = 1000;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t peer_ack_ = 1001;
  std::uint32_t peer_window_ = 0;
  bool syn_sent_ = false;
  bool established_ = false;
  bool ack_pending_ = false;
  bool closed_ = false;
  zq::rt::Notify wake_;
};

asio::awaitable<void> engine_upload(NetStack& stack, std::size_t total, std::size_t& got) {
  auto s = co_await stack.accept();
  auto& tcp = std::get<StackTcpStream>(*s);
  std::vector<std::uint8_t> buf(65536);
  while (got < total) {
    auto r = co_await tcp.read(buf);
    if (!r || *r == 0) break;
    got += *r;
  }
}

asio::awaitable<void> engine_download(NetStack& stack, std::size_t total, ScriptedKernel& k) {
  auto s = co_await stack.accept();
  auto& tcp = std::get<StackTcpStream>(*s);
  std::vector<std::uint8_t> buf(65536, 'y');
  std::size_t sent = 0;
  while (sent < total) {
    auto r = co_await tcp.write(zq::ByteView(buf).first(std::min(buf.size(), total - sent)));
    if (!r) break;
    sent += *r;
  }
  // Let the last acknowledgements come in.
  while (k.downloaded < total)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void BM_Upload(benchmark::State& state) {
  const std::size_t total = 64 << 20;
  for (auto _ : state) {
    asio::io_context ctx(1);
    auto kernel = std::make_shared<ScriptedKernel>(total);
    NetStack stack(ctx.get_executor(), NetStackConfig{}, kernel);
    std::size_t got = 0;
    asio::co_spawn(ctx, engine_upload(stack, total, got),
                   [&](std::exception_ptr) { kernel->close(); });
    ctx.run();
    if (got != total) state.SkipWithError("upload incomplete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download(benchmark::State& state) {
  const std::size_t total = 64 << 20;
  for (auto _ : state) {
    asio::io_context ctx(1);
    auto kernel = std::make_shared<ScriptedKernel>(0);
    NetStack stack(ctx.get_executor(), NetStackConfig{}, kernel);
    asio::co_spawn(ctx, engine_download(stack, total, *kernel),
                   [&](std::exception_ptr) { kernel->close(); });
    ctx.run();
    if (kernel->downloaded != total) state.SkipWithError("download incomplete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
