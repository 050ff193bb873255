/*
 * Serves one HTTP/2 connection over TLS by driving an nghttp2 session from two coroutines. The
 * reader feeds received bytes to the session, whose callbacks sort them into streams; after_io
 * then starts a handler coroutine for each new request. Handlers take the body with read_body and
 * answer with respond, write_body and end_body, and the writer drains what the session wants to
 * send. The session is not locked, so this work runs on one strand, and abort and go_away post
 * themselves there. Once finish() has cancelled done_, the session is no longer driven.
 */
#include "tools/test_relay/h2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "runtime/select.hpp"

namespace zq::relay {
namespace asio = boost::asio;

namespace {
// The two 64 KiB limits are tested before adding, so a batch or a stream's queue can end up above
// them by its last piece.
constexpr std::size_t WRITE_CHUNK = 64 * 1024;
constexpr std::size_t OUT_LIMIT = 64 * 1024;
constexpr std::size_t READ_BUFFER = 256 * 1024;
}  // namespace

// nghttp2 runs these inside nghttp2_session_mem_recv and nghttp2_session_mem_send, so they make no
// session calls themselves: they record new requests and orphaned bytes, and after_io acts on them
// later.
struct H2ServerConnection::Callbacks {
  static H2ServerConnection* self(void* user) { return static_cast<H2ServerConnection*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers arrive as HEADERS of another category and must not replace the open stream.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<ServerStream>();
    st->id = frame->hd.stream_id;
    auto [tx, rx] = rt::make_unbounded_channel<std::optional<Bytes>>();
    st->body_tx = std::move(tx);
    st->body_rx = std::move(rx);
    self(user)->streams_[st->id] = st;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto st = self(user)->find(frame->hd.stream_id);
    if (!st) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st->method = v;
    else if (n == ":path")
      st->path = v;
    else if (n == "content-type")
      st->content_type = v;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* conn = self(user);
    if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) ++conn->pings_;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = conn->find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The header block is complete here, so the method, path and content type that were sent are
      // set before a handler sees the stream.
      conn->new_requests_.push_back(st);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !st->body_ended) {
      st->body_ended = true;
      st->body_tx.try_send(std::nullopt);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto* conn = self(user);
    auto st = conn->find(id);
    if (!st || st->body_ended) {
      // No handler will read these bytes, yet they count against the connection window; after_io
      // gives them back.
      conn->orphan_bytes_ += len;
      return 0;
    }
    st->unconsumed += len;
    st->body_tx.try_send(Bytes(data, data + len));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* conn = self(user);
    auto it = conn->streams_.find(id);
    if (it == conn->streams_.end()) return 0;
    auto st = it->second;
    conn->streams_.erase(it);
    if (!st->body_ended) {
      st->body_ended = true;
      st->body_tx.try_send(std::nullopt);
    }
    // Bytes the handler has not read still weigh on the connection window. With 5000 received and
    // 2000 read, 3000 go to orphan_bytes_, and the zero keeps a later read_body from giving them
    // back twice.
    conn->orphan_bytes_ += st->unconsumed;
    st->unconsumed = 0;
    st->closed.cancel();
    return 0;
  }

  // Fills one DATA frame from the queue. For a length of 16384 and two queued pieces of 10000
  // bytes it copies 10000 and then 6384, leaving out_offset at 6384 in the second piece.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<ServerStream*>(source->ptr);
    std::size_t copied = 0;
    while (copied < length && !st->out.empty()) {
      const Bytes& front = st->out.front();
      const std::size_t n = std::min(length - copied, front.size() - st->out_offset);
      std::memcpy(buf + copied, front.data() + st->out_offset, n);
      copied += n;
      st->out_offset += n;
      st->out_bytes -= n;
      if (st->out_offset == front.size()) {
        st->out.pop_front();
        st->out_offset = 0;
      }
    }
    if (st->out.empty() && st->out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(copied);
    }
    // Nothing to send yet: the session leaves this stream alone until write_body or end_body
    // resumes it.
    if (copied == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    st->out_room.notify();
    return static_cast<ssize_t>(copied);
  }
};

H2ServerConnection::H2ServerConnection(std::unique_ptr<TlsStream> stream, H2ServerOptions options,
                                       Handler handler)
    : strand_(asio::make_strand(stream->get_executor())),
      tls_(std::move(stream)),
      handler_(std::move(handler)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window space is returned by hand as handlers read, so a slow handler holds its client back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  if (options.drop_ping_acks) nghttp2_option_set_no_auto_ping_ack(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  // Stream 0 is the connection: 2 MiB in place of the protocol's default 65535 bytes, which would
  // otherwise cap the 1 MiB stream windows.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 2 << 20);
}

H2ServerConnection::~H2ServerConnection() {
  if (session_) nghttp2_session_del(session_);
}

std::shared_ptr<ServerStream> H2ServerConnection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Returns once finish() has cancelled done_. The connection must be owned by a shared_ptr, because
// the coroutines take one to keep it alive.
asio::awaitable<void> H2ServerConnection::run() {
  auto self = shared_from_this();
  asio::co_spawn(strand_, reader(), asio::detached);
  asio::co_spawn(strand_, writer(), asio::detached);
  co_await done_.cancelled();
}

void H2ServerConnection::abort() {
  asio::post(strand_, [self = shared_from_this()] { self->finish(); });
}

void H2ServerConnection::go_away() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->done_.is_cancelled()) return;
    // Once it is sent the session wants nothing more, and the writer closes the connection.
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->kick();
  });
}

// A second call returns at once. Ending the bodies and cancelling closed releases handlers that
// wait in read_body or write_body. The map is moved out first, so that nothing run along the way
// can change it during the walk.
void H2ServerConnection::finish() {
  if (done_.is_cancelled()) return;
  done_.cancel();
  auto open = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : open) {
    if (!st->body_ended) {
      st->body_ended = true;
      st->body_tx.try_send(std::nullopt);
    }
    st->closed.cancel();
  }
  tls_.close();
}

// Runs after the session call has returned, from reader and writer alike, since streams can close
// while sending too.
void H2ServerConnection::after_io() {
  if (done_.is_cancelled()) return;
  if (orphan_bytes_ > 0) {
    nghttp2_session_consume_connection(session_, orphan_bytes_);
    orphan_bytes_ = 0;
  }
  while (!new_requests_.empty()) {
    auto st = std::move(new_requests_.front());
    new_requests_.pop_front();
    asio::co_spawn(strand_, handler_(shared_from_this(), st), asio::detached);
  }
}

asio::awaitable<void> H2ServerConnection::reader() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(READ_BUFFER);
  for (;;) {
    auto [ec, n] = co_await tls_.read_some(buf);
    if (done_.is_cancelled()) co_return;
    if (ec || nghttp2_session_mem_recv(session_, buf.data(), n) < 0) {
      finish();
      co_return;
    }
    after_io();
    kick_if_needed();
  }
}

// The last condition matters at the end: when the session wants no more input, the writer has to
// look again to close the connection.
void H2ServerConnection::kick_if_needed() {
  if (tls_.has_pending_output() || nghttp2_session_want_write(session_) != 0 ||
      nghttp2_session_want_read(session_) == 0) {
    kick();
  }
}

asio::awaitable<void> H2ServerConnection::writer() {
  auto self = shared_from_this();
  Bytes out;
  for (;;) {
    if (done_.is_cancelled()) co_return;
    out.clear();
    // Full DATA frames take 16384 + 9 bytes, so four of them, 65572 bytes, end a batch.
    while (out.size() < WRITE_CHUNK) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        finish();
        co_return;
      }
      if (n == 0) break;
      // The pointer is good only until the next nghttp2_session_mem_send, hence the copy.
      out.insert(out.end(), data, data + n);
    }
    after_io();
    if (!out.empty() || tls_.has_pending_output()) {
      const auto ec = co_await tls_.write(out);
      if (ec) {
        finish();
        co_return;
      }
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      finish();
      co_return;
    }
    co_await rt::select(rt::SelectOrder::Biased, done_.source(), write_wanted_.source());
  }
}

asio::awaitable<std::optional<Bytes>> H2ServerConnection::read_body(
    std::shared_ptr<ServerStream> st) {
  auto self = shared_from_this();
  auto piece = co_await st->body_rx.receive();
  if (!piece || !*piece) co_return std::nullopt;
  // unconsumed is 0 after on_stream_close, which makes n 0 and skips the session call.
  const std::size_t n = std::min((*piece)->size(), st->unconsumed);
  st->unconsumed -= n;
  if (!done_.is_cancelled() && n > 0) {
    nghttp2_session_consume(session_, st->id, n);
    kick_if_needed();  // a window update is only due now and then
  }
  co_return std::move(**piece);
}

void H2ServerConnection::respond(const std::shared_ptr<ServerStream>& st, int status,
                                 bool with_body) {
  if (done_.is_cancelled() || st->responded) return;
  st->responded = true;
  const std::string status_text = std::to_string(status);
  // The numbers are the lengths of the two names and of the second value. Without the no-copy
  // flags nghttp2 copies the text, so status_text may end with this call.
  nghttp2_nv headers[] = {
      {reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
       reinterpret_cast<std::uint8_t*>(const_cast<char*>(status_text.c_str())), 7,
       status_text.size(), NGHTTP2_NV_FLAG_NONE},
      {reinterpret_cast<std::uint8_t*>(const_cast<char*>("content-type")),
       reinterpret_cast<std::uint8_t*>(const_cast<char*>("application/octet-stream")), 12, 24,
       NGHTTP2_NV_FLAG_NONE},
  };
  nghttp2_data_provider provider{};
  // The session keeps this bare pointer; the entry in streams_ keeps the stream alive until it
  // closes.
  provider.source.ptr = st.get();
  provider.read_callback = &Callbacks::read_body;
  nghttp2_submit_response(session_, st->id, headers, std::size(headers),
                          with_body ? &provider : nullptr);
  kick();
}

// Waits while 64 KiB or more are queued, so a handler cannot run far ahead of the client. At 65535
// queued bytes a piece of any size is still taken. False means that the stream or connection is
// gone and the data was not queued.
asio::awaitable<bool> H2ServerConnection::write_body(std::shared_ptr<ServerStream> st, Bytes data) {
  auto self = shared_from_this();
  while (st->out_bytes >= OUT_LIMIT && !st->closed.is_cancelled()) {
    co_await rt::select(rt::SelectOrder::Biased, st->closed.source(), st->out_room.source());
  }
  if (st->closed.is_cancelled() || done_.is_cancelled()) co_return false;
  st->out_bytes += data.size();
  st->out.push_back(std::move(data));
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(session_, st->id);
  }
  kick();
  co_return true;
}

void H2ServerConnection::end_body(const std::shared_ptr<ServerStream>& st) {
  if (done_.is_cancelled() || st->closed.is_cancelled()) return;
  st->out_end = true;
  // A deferred stream needs one more call of the read callback, which then returns 0 bytes with
  // the end flag.
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(session_, st->id);
  }
  kick();
}

// The stream stays in streams_ until the frame has been sent and on_stream_close runs.
void H2ServerConnection::reset(const std::shared_ptr<ServerStream>& st, std::uint32_t code) {
  if (done_.is_cancelled() || st->closed.is_cancelled()) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, code);
  kick();
}

}  // namespace zq::relay
