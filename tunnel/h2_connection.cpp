#include "tunnel/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/record.hpp"
#include "runtime/cancel.hpp"
#include "runtime/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "tunnel/io_error.hpp"
#include "tunnel/on_strand.hpp"
#include "tunnel/tls_pipe.hpp"

namespace zq::tunnel {
namespace asio = boost::asio;

namespace {
constexpr std::string_view LOG_TARGET = "zq_tunnel::carrier";
// Bytes gathered from nghttp2 into one socket write.
constexpr std::size_t WRITE_CHUNK = 64 * 1024;
// The writer takes a streamed body's next messages while fewer bytes than this wait to be framed.
constexpr std::size_t BODY_READ_AHEAD = 64 * 1024;
constexpr std::size_t READ_BUFFER = 256 * 1024;

std::string h2_code_text(std::uint32_t code) { return nghttp2_http2_strerror(code); }
}  // namespace

H2Settings carrier_http2_builder(std::uint32_t stream_window, std::uint32_t conn_window) {
  H2Settings s;
  s.stream_window = stream_window;
  s.conn_window = conn_window;
  return s;
}

namespace detail {

struct H2Head {
  int status;
};
struct H2End {};

struct H2Event {
  std::variant<H2Head, Bytes, H2End, Error> value;
};

// One request's state. Every field is touched on the connection's strand only.
struct H2StreamState {
  std::int32_t id = -1;
  rt::Sender<H2Event> events;  // unbounded: bounded in practice by the stream window
  int status = 0;
  bool head_sent = false;
  bool ended = false;          // an End or Error event was sent
  bool released = false;       // the body's consumer is gone: later DATA is nobody's
  std::size_t unconsumed = 0;  // DATA bytes received and not yet returned as window
  // Request body waiting to be framed.
  std::deque<Bytes> out;
  std::size_t out_offset = 0;  // into out.front()
  std::size_t out_bytes = 0;
  bool out_end = false;
  bool deferred = false;  // nghttp2 is waiting for resume_data
  // A streamed body's messages not yet taken; dropped once the body has ended or the stream closed.
  std::optional<rt::Receiver<Bytes>> messages;
  rt::CancellationToken closed;  // nghttp2 closed the stream, or the connection ended

  // Whether the writer should take messages now: the body goes on and little waits to be framed.
  bool wants_messages() const { return messages.has_value() && out_bytes < BODY_READ_AHEAD; }

  void push(H2Event ev) { events.try_send(std::move(ev)); }
  void end_with(H2Event ev) {
    if (ended) return;
    ended = true;
    push(std::move(ev));
  }
};

class H2ConnectionImpl : public std::enable_shared_from_this<H2ConnectionImpl> {
 public:
  H2ConnectionImpl(std::unique_ptr<TlsStream> s, H2Settings settings, rt::Clock& clock)
      : strand(asio::make_strand(unstranded(s->get_executor()))),
        tls(std::move(s)),
        clock(clock),
        settings(settings) {}
  ~H2ConnectionImpl() {
    if (session) nghttp2_session_del(session);
  }

  Status init();

  // A submitted request: its state and event receiver, or why it could not be made.
  struct Submitted {
    std::shared_ptr<H2StreamState> stream;
    std::optional<rt::Receiver<H2Event>> events;
    std::optional<Error> error;
  };
  asio::awaitable<Submitted> submit(H2Request request, H2Body body);
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> keepalive();
  // Frames the messages the streamed bodies have ready (writer only).
  void take_messages();

  // All of these on the strand, outside nghttp2's callbacks.
  void kick() { write_wanted.notify(); }
  // Wakes the writer only when it has something to do: frames to send, or a session that wants
  // neither to read nor to write any more, which the writer ends. Most reads and consumed bodies
  // leave nothing to send, and a needless wake-up costs a hand-off to another thread.
  void kick_if_needed() {
    if (tls.has_pending_output() || nghttp2_session_want_write(session) != 0 ||
        nghttp2_session_want_read(session) == 0) {
      kick();
    }
  }
  void after_io();
  void maybe_close_idle();
  void fail(std::string text);
  void finish();
  void consume(const std::shared_ptr<H2StreamState>& st, std::size_t n);
  void release_body(const std::shared_ptr<H2StreamState>& st, bool finished);

  std::shared_ptr<H2StreamState> find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // nghttp2 callbacks: they record, they never call back into the session.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user);
  // Frames leave nghttp2 through these into `out`; DATA payloads are copied once, straight from
  // the request body's queue (NGHTTP2_DATA_FLAG_NO_COPY).
  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                         void* user);
  static int on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                          std::size_t length, nghttp2_data_source* source, void* user);

  asio::strand<asio::any_io_executor> strand;
  TlsPipe tls;
  nghttp2_session* session = nullptr;
  rt::Clock& clock;
  H2Settings settings;
  std::map<std::int32_t, std::shared_ptr<H2StreamState>> streams;  // streams nghttp2 still has
  rt::Notify write_wanted;
  rt::Notify ping_acked;
  rt::CancellationToken done;       // the connection has ended
  std::atomic<bool> closed{false};  // no new requests: ended, ending or refused by GOAWAY
  std::weak_ptr<void> handles;      // the senders' shared handle count
  bool terminating = false;         // our GOAWAY is queued
  bool peer_goaway = false;         // the peer's GOAWAY came: its end of file is expected
  std::size_t orphan_bytes = 0;     // DATA for streams we no longer track, to return as window
  std::optional<std::string> failure;
  std::optional<std::string> goaway_error;  // a GOAWAY with an error code, either way
  Bytes out;                                // bytes for the next socket write (writer only)
};

Status H2ConnectionImpl::init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) {
    return other_error(fmt::format("h2 handshake failed: {}", nghttp2_strerror(rv)));
  }
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  nghttp2_session_callbacks_set_send_callback(cbs, &on_send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &on_send_data);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window credit goes back only when the body's consumer has taken the data.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return other_error(fmt::format("h2 handshake failed: {}", nghttp2_strerror(rv)));
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window},
  };
  rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  if (rv == 0) {
    rv = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(settings.conn_window));
  }
  if (rv != 0) return other_error(fmt::format("h2 handshake failed: {}", nghttp2_strerror(rv)));
  return {};
}

int H2ConnectionImpl::on_header(nghttp2_session*, const nghttp2_frame* frame,
                                const std::uint8_t* name, std::size_t namelen,
                                const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                                void* user) {
  auto* self = static_cast<H2ConnectionImpl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto st = self->find(frame->hd.stream_id);
  if (!st || st->head_sent) return 0;
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
    int status = 0;
    for (std::size_t i = 0; i < valuelen && value[i] >= '0' && value[i] <= '9'; ++i) {
      status = status * 10 + (value[i] - '0');
    }
    st->status = status;
  }
  return 0;
}

int H2ConnectionImpl::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2ConnectionImpl*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto st = self->find(frame->hd.stream_id);
      if (!st) break;
      if (!st->head_sent) {
        if (st->status >= 100 && st->status < 200) {  // informational: the real head follows
          st->status = 0;
          break;
        }
        st->head_sent = true;
        st->push(H2Event{H2Head{st->status}});
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->end_with(H2Event{H2End{}});
      break;
    }
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (auto st = self->find(frame->hd.stream_id)) st->end_with(H2Event{H2End{}});
      }
      break;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) self->ping_acked.notify();
      break;
    case NGHTTP2_GOAWAY:
      self->closed = true;
      self->peer_goaway = true;
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        self->goaway_error = "connection closed by peer: " + h2_code_text(frame->goaway.error_code);
      }
      break;
    default: break;
  }
  return 0;
}

int H2ConnectionImpl::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2ConnectionImpl*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    self->closed = true;
    self->goaway_error = "protocol error: " + h2_code_text(frame->goaway.error_code);
  }
  return 0;
}

int H2ConnectionImpl::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                                    const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<H2ConnectionImpl*>(user);
  auto st = self->find(id);
  if (!st || st->ended || st->released) {
    self->orphan_bytes += len;
    return 0;
  }
  st->unconsumed += len;
  st->push(H2Event{Bytes(data, data + len)});
  return 0;
}

int H2ConnectionImpl::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code,
                                      void* user) {
  auto* self = static_cast<H2ConnectionImpl*>(user);
  auto it = self->streams.find(id);
  if (it == self->streams.end()) return 0;
  auto st = it->second;
  self->streams.erase(it);
  // The body's sender sees the carrier stop reading before the response's reader (on another
  // thread) learns that the stream ended, so a send after that end fails.
  st->messages.reset();
  if (!st->head_sent) {
    st->end_with(H2Event{other_error(code == NGHTTP2_NO_ERROR
                                         ? std::string("stream closed before the response")
                                         : "stream error: " + h2_code_text(code))});
  } else if (code != NGHTTP2_NO_ERROR) {
    st->end_with(H2Event{other_error("stream error: " + h2_code_text(code))});
  } else {
    st->end_with(H2Event{H2End{}});
  }
  st->closed.cancel();
  return 0;
}

ssize_t H2ConnectionImpl::read_body(nghttp2_session*, std::int32_t, std::uint8_t*,
                                    std::size_t length, std::uint32_t* flags,
                                    nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2StreamState*>(source->ptr);
  const std::size_t n = std::min(length, st->out_bytes);
  if (n == st->out_bytes && st->out_end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;  // on_send_data takes the bytes
  return static_cast<ssize_t>(n);
}

ssize_t H2ConnectionImpl::on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length,
                                  int, void* user) {
  auto* self = static_cast<H2ConnectionImpl*>(user);
  if (self->out.size() >= WRITE_CHUNK) return NGHTTP2_ERR_WOULDBLOCK;
  self->out.insert(self->out.end(), data, data + length);
  return static_cast<ssize_t>(length);
}

int H2ConnectionImpl::on_send_data(nghttp2_session*, nghttp2_frame* frame,
                                   const std::uint8_t* framehd, std::size_t length,
                                   nghttp2_data_source* source, void* user) {
  auto* self = static_cast<H2ConnectionImpl*>(user);
  if (self->out.size() >= WRITE_CHUNK) return NGHTTP2_ERR_WOULDBLOCK;
  auto* st = static_cast<H2StreamState*>(source->ptr);
  self->out.insert(self->out.end(), framehd, framehd + 9);
  const std::size_t padlen = frame->data.padlen;
  if (padlen > 0) self->out.push_back(static_cast<std::uint8_t>(padlen - 1));
  std::size_t left = length;
  while (left > 0) {
    const Bytes& front = st->out.front();
    const std::size_t n = std::min(left, front.size() - st->out_offset);
    self->out.insert(self->out.end(), front.begin() + st->out_offset,
                     front.begin() + st->out_offset + n);
    left -= n;
    st->out_offset += n;
    st->out_bytes -= n;
    if (st->out_offset == front.size()) {
      st->out.pop_front();
      st->out_offset = 0;
    }
  }
  if (padlen > 1) self->out.insert(self->out.end(), padlen - 1, 0);
  return 0;
}

void H2ConnectionImpl::after_io() {
  if (done.is_cancelled()) return;
  if (orphan_bytes > 0) {
    nghttp2_session_consume_connection(session, orphan_bytes);
    orphan_bytes = 0;
  }
  maybe_close_idle();
}

void H2ConnectionImpl::maybe_close_idle() {
  if (done.is_cancelled() || terminating || !handles.expired() || !streams.empty()) return;
  terminating = true;
  closed = true;
  nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
  kick();
}

void H2ConnectionImpl::fail(std::string text) {
  if (done.is_cancelled()) return;
  failure = std::move(text);
  finish();
}

void H2ConnectionImpl::finish() {
  if (done.is_cancelled()) return;
  if (!failure && goaway_error) failure = goaway_error;
  closed = true;
  done.cancel();
  const Error why = other_error(failure ? *failure : std::string("connection closed"));
  auto open = std::move(streams);
  streams.clear();
  for (auto& [id, st] : open) {
    st->messages.reset();  // first, as on a stream's close
    st->end_with(H2Event{why});
    st->closed.cancel();
  }
  tls.close();
}

void H2ConnectionImpl::consume(const std::shared_ptr<H2StreamState>& st, std::size_t n) {
  if (done.is_cancelled()) return;
  n = std::min(n, st->unconsumed);
  st->unconsumed -= n;
  if (n == 0) return;
  nghttp2_session_consume(session, st->id, n);
  kick_if_needed();
}

void H2ConnectionImpl::release_body(const std::shared_ptr<H2StreamState>& st, bool finished) {
  if (done.is_cancelled()) return;
  // DATA still in flight until the stream closes goes back as window too (on_data_chunk).
  st->released = true;
  if (st->unconsumed > 0) {
    // The unread bytes are dropped: the connection window must not shrink by them.
    nghttp2_session_consume_connection(session, st->unconsumed);
    st->unconsumed = 0;
  }
  if (!finished && streams.count(st->id)) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  }
  kick();
}

asio::awaitable<H2ConnectionImpl::Submitted> H2ConnectionImpl::submit(H2Request request,
                                                                      H2Body body) {
  if (closed || done.is_cancelled())
    co_return Submitted{nullptr, std::nullopt, other_error("connection closed")};
  auto st = std::make_shared<H2StreamState>();
  auto [tx, rx] = rt::make_unbounded_channel<H2Event>();
  st->events = std::move(tx);
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {
      nv(":method", "POST"),
      nv(":scheme", request.scheme),
      nv(":authority", request.authority),
      nv(":path", request.path),
      nv("content-type", request.content_type),
  };
  std::optional<rt::Receiver<Bytes>> messages;
  bool has_body = true;
  if (auto* bytes = std::get_if<Bytes>(&body)) {
    has_body = !bytes->empty();
    st->out_bytes = bytes->size();
    if (has_body) st->out.push_back(std::move(*bytes));
    st->out_end = true;
  } else {
    messages.emplace(std::move(std::get<RecordStreamBody>(body).messages));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &read_body;
  const std::int32_t id = nghttp2_submit_request(session, nullptr, headers, std::size(headers),
                                                 has_body ? &provider : nullptr, nullptr);
  if (id < 0) {
    co_return Submitted{nullptr, std::nullopt,
                        other_error(fmt::format("request failed: {}", nghttp2_strerror(id)))};
  }
  st->id = id;
  streams.emplace(id, st);
  st->messages = std::move(messages);
  kick();
  co_return Submitted{st, std::move(rx), std::nullopt};
}

void H2ConnectionImpl::take_messages() {
  for (auto& [id, st] : streams) {
    bool added = false;
    while (st->wants_messages()) {
      auto message = st->messages->try_receive();
      if (!message) {
        if (!st->messages->is_finished()) break;
        st->out_end = true;  // every sender has gone: the body ends
        st->messages.reset();
        added = true;
        break;
      }
      if (message->size() > proto::MAX_RECORD) {
        // No sender of this system makes such a message; end the stream rather than cut it.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
        st->messages.reset();
        break;
      }
      // The record: its two-byte length, then the message itself (moved, not copied).
      const auto len = static_cast<std::uint16_t>(message->size());
      st->out.push_back(
          Bytes{static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xff)});
      st->out_bytes += 2 + message->size();
      if (!message->empty()) st->out.push_back(std::move(*message));
      added = true;
    }
    if (added && st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(session, st->id);
    }
  }
}

asio::awaitable<void> H2ConnectionImpl::reader() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(READ_BUFFER);
  for (;;) {
    auto [ec, n] = co_await tls.read_some(buf);
    if (done.is_cancelled()) co_return;
    if (ec) {
      // After a GOAWAY either way, the peer closing the connection is its expected end: a clean
      // one, unless the GOAWAY carried an error (finish() reports that one).
      const bool closed_by_peer =
          ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      if (terminating || (peer_goaway && closed_by_peer))
        finish();
      else
        fail(tls_error(ec, tls.native_handle()).text());
      co_return;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session, buf.data(), n);
    if (rv < 0) {
      fail(fmt::format("protocol error: {}", nghttp2_strerror(static_cast<int>(rv))));
      co_return;
    }
    after_io();
    kick_if_needed();
  }
}

namespace {

// Branch of the writer's wait: ready once a streamed body the writer would take from has a
// message queued or has ended. Taking it consumes nothing; the writer then takes the messages.
// Reading the bodies here rather than in a task per body saves a hand-off per message.
class BodiesReady {
 public:
  using value_type = std::monostate;
  explicit BodiesReady(const std::map<std::int32_t, std::shared_ptr<H2StreamState>>& streams) {
    for (const auto& [id, st] : streams) {
      if (st->wants_messages()) bodies_.push_back(Body{st, st->messages->source()});
    }
    nodes_ = std::make_unique<rt::detail::WaitNode[]>(bodies_.size());
  }

  std::optional<value_type> try_take() {
    for (auto& b : bodies_) {
      // A receiver dropped meanwhile (the stream closed) is ready too: the writer looks again.
      if (!b.stream->messages || b.stream->messages->size() > 0 ||
          b.stream->messages->is_finished()) {
        return std::monostate{};
      }
    }
    return std::nullopt;
  }
  void subscribe(rt::detail::WaitNode& node) {
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      nodes_[i].op = node.op;
      bodies_[i].source.subscribe(nodes_[i]);
    }
  }
  void unsubscribe(rt::detail::WaitNode&) {
    for (std::size_t i = 0; i < bodies_.size(); ++i) bodies_[i].source.unsubscribe(nodes_[i]);
  }

 private:
  struct Body {
    std::shared_ptr<H2StreamState> stream;
    rt::Receiver<Bytes>::Source source;
  };
  std::vector<Body> bodies_;
  std::unique_ptr<rt::detail::WaitNode[]> nodes_;  // one per body, all firing the select's op
};

}  // namespace

asio::awaitable<void> H2ConnectionImpl::writer() {
  auto self = shared_from_this();
  out.reserve(WRITE_CHUNK + 32 * 1024);
  for (;;) {
    if (done.is_cancelled()) co_return;
    take_messages();
    out.clear();
    if (const int rv = nghttp2_session_send(session); rv != 0) {
      fail(fmt::format("protocol error: {}", nghttp2_strerror(rv)));
      co_return;
    }
    after_io();
    if (!out.empty() || tls.has_pending_output()) {
      const auto ec = co_await tls.write(out);
      if (done.is_cancelled()) co_return;
      if (ec) {
        fail(tls_error(ec, tls.native_handle()).text());
        co_return;
      }
      continue;
    }
    if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) {
      finish();
      co_return;
    }
    co_await rt::select(rt::SelectOrder::Biased, done.source(), write_wanted.source(),
                        BodiesReady(streams));
  }
}

asio::awaitable<void> H2ConnectionImpl::keepalive() {
  auto self = shared_from_this();
  for (;;) {
    auto tick = co_await rt::select(rt::SelectOrder::Biased, done.source(),
                                    rt::Deadline(clock, clock.now() + settings.keepalive_interval));
    if (tick.index() == 0) co_return;
    ping_acked.try_take();
    if (nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr) != 0) co_return;
    kick();
    auto answer =
        co_await rt::select(rt::SelectOrder::Biased, done.source(), ping_acked.source(),
                            rt::Deadline(clock, clock.now() + settings.keepalive_timeout));
    if (answer.index() == 0) co_return;
    if (answer.index() == 2) {
      fail("keep-alive timed out");
      co_return;
    }
  }
}

}  // namespace detail

// ---- H2ResponseBody ----

H2ResponseBody::H2ResponseBody(std::shared_ptr<detail::H2ConnectionImpl> conn,
                               std::shared_ptr<detail::H2StreamState> stream,
                               rt::Receiver<detail::H2Event> events)
    : conn_(std::move(conn)),
      stream_(std::move(stream)),
      events_(std::make_unique<rt::Receiver<detail::H2Event>>(std::move(events))) {}

H2ResponseBody::H2ResponseBody(H2ResponseBody&& o) noexcept
    : conn_(std::move(o.conn_)),
      stream_(std::move(o.stream_)),
      events_(std::move(o.events_)),
      finished_(o.finished_) {}

H2ResponseBody& H2ResponseBody::operator=(H2ResponseBody&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    stream_ = std::move(o.stream_);
    events_ = std::move(o.events_);
    finished_ = o.finished_;
  }
  return *this;
}

H2ResponseBody::~H2ResponseBody() { release(); }

void H2ResponseBody::release() noexcept {
  if (!conn_ || !stream_) return;
  events_.reset();  // drops what is still queued
  try {
    asio::post(conn_->strand, [conn = conn_, st = stream_, finished = finished_] {
      conn->release_body(st, finished);
    });
  } catch (...) {
    // Posting allocates. Without memory for it the stream stays open until the connection
    // closes, which frees every stream: better than ending the program from a destructor.
  }
  conn_.reset();
  stream_.reset();
}

asio::awaitable<Result<std::optional<Bytes>>> H2ResponseBody::next() {
  for (;;) {
    if (finished_ || !events_) co_return std::optional<Bytes>();
    auto ev = co_await events_->receive();
    if (!ev) {
      finished_ = true;
      co_return other_error("connection closed");
    }
    if (auto* data = std::get_if<Bytes>(&ev->value)) {
      if (conn_->strand.running_in_this_thread()) {
        conn_->consume(stream_, data->size());
      } else {
        asio::post(conn_->strand,
                   [conn = conn_, st = stream_, n = data->size()] { conn->consume(st, n); });
      }
      co_return std::optional<Bytes>(std::move(*data));
    }
    if (std::holds_alternative<detail::H2End>(ev->value)) {
      finished_ = true;
      co_return std::optional<Bytes>();
    }
    if (auto* err = std::get_if<Error>(&ev->value)) {
      finished_ = true;
      co_return *err;
    }
    // A second head (trailers) carries nothing for us.
  }
}

asio::any_io_executor H2ResponseBody::executor() const { return conn_->strand; }

asio::awaitable<Result<Bytes>> H2ResponseBody::read_all() {
  Bytes all;
  for (;;) {
    auto piece = co_await next();
    if (!piece) co_return std::move(piece).error();
    if (!*piece) co_return all;
    all.insert(all.end(), (*piece)->begin(), (*piece)->end());
  }
}

// ---- H2Sender ----

struct H2Sender::Handles {
  explicit Handles(std::weak_ptr<detail::H2ConnectionImpl> c) : conn(std::move(c)) {}
  ~Handles() {
    auto c = conn.lock();
    if (!c) return;
    try {
      asio::post(c->strand, [c] { c->maybe_close_idle(); });
    } catch (...) {
      // Without memory for the post, the idle connection closes after its next read or write
      // (the keep-alive's ping at the latest), which checks again.
    }
  }
  std::weak_ptr<detail::H2ConnectionImpl> conn;
};

bool H2Sender::is_closed() const { return !conn_ || conn_->closed.load(); }

asio::awaitable<Result<H2Response>> H2Sender::send(H2Request request, H2Body body) const {
  auto conn = conn_;
  auto handles = handles_;  // the connection stays open at least until the head is in
  // Submitting never waits, so it needs no cancellation (see on_strand.hpp for why none is passed).
  auto submitted = co_await asio::co_spawn(
      conn->strand, conn->submit(std::move(request), std::move(body)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (submitted.error) co_return std::move(*submitted.error);
  H2ResponseBody response(conn, submitted.stream, std::move(*submitted.events));
  for (;;) {
    auto ev = co_await response.events_->receive();
    if (!ev) co_return other_error("connection closed");
    if (auto* head = std::get_if<detail::H2Head>(&ev->value)) {
      co_return H2Response{head->status, std::move(response)};
    }
    if (auto* err = std::get_if<Error>(&ev->value)) {
      response.finished_ = true;
      co_return *err;
    }
  }
}

// ---- H2Connection ----

Result<std::pair<H2Sender, H2Connection>> H2Connection::handshake(std::unique_ptr<TlsStream> stream,
                                                                  H2Settings settings,
                                                                  rt::Clock& clock) {
  auto impl = std::make_shared<detail::H2ConnectionImpl>(std::move(stream), settings, clock);
  if (auto st = impl->init(); !st) return st.error();
  H2Sender sender;
  sender.conn_ = impl;
  sender.handles_ = std::make_shared<H2Sender::Handles>(impl);
  impl->handles = sender.handles_;
  H2Connection connection;
  connection.conn_ = impl;
  return std::make_pair(std::move(sender), std::move(connection));
}

asio::awaitable<void> H2Connection::run() {
  auto impl = conn_;
  asio::co_spawn(impl->strand, impl->reader(), asio::detached);
  asio::co_spawn(impl->strand, impl->writer(), asio::detached);
  asio::co_spawn(impl->strand, impl->keepalive(), asio::detached);
  co_await impl->done.cancelled();
  if (impl->failure) log::info(LOG_TARGET, "carrier: h2 connection error: {}", *impl->failure);
}

void spawn_http2_connection_task(H2Connection connection) {
  auto strand = connection.conn_->strand;
  asio::co_spawn(
      strand,
      [](H2Connection c) -> asio::awaitable<void> { co_await c.run(); }(std::move(connection)),
      asio::detached);
}

}  // namespace zq::tunnel
