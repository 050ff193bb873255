#pragma once
// Multi-producer, single-consumer channels, bounded or unbounded.
//
// Handle model: make_channel<T>(capacity) / make_unbounded_channel<T>() return a Sender and a
// Receiver. A bounded channel may weigh its items (make_channel<T>(capacity, weigh)): it then
// holds items up to `capacity` in weight rather than in number. A Sender may be copied; every copy
// is one sender. The Receiver is move-only and unique.
// - When the last Sender is destroyed the channel closes for receiving: the Receiver still gets
//   every queued item, then end-of-channel (std::nullopt).
// - When the Receiver is destroyed, or Receiver::close() is called, the channel closes for
//   sending: every send fails from then on, including sends waiting for room. A destroyed
//   Receiver drops the queued items; after close() they can still be received.
// - Sender::close() closes the channel for every sender at once (queued items stay receivable).
//
// Thread-safety: every operation may be called from any thread. The async operations resume on
// the caller's executor. blocking_send() is for plain OS threads (it parks the thread) and must
// never be called on a thread that runs an io_context.
//
// Cancellation: a receive cancelled while waiting takes nothing; an async send cancelled while
// waiting for room puts nothing. A receive that is the losing branch of `||` keeps its item in the
// channel when the coroutine runs on a strand (a woken receive checks for cancellation before it
// takes); on a multi-thread executor without a strand a rare race may still take an item whose
// result is dropped. rt::select with Receiver::source() takes only from the branch it returns.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait.hpp"

namespace zq::rt {

enum class SendStatus { Sent, Full, Closed };

namespace detail {

template <class T>
using Weigh = std::size_t (*)(const T&);

template <class T>
struct ChannelState {
  ChannelState(std::size_t cap, Weigh<T> w) : capacity(cap), weigh(w) {}

  std::mutex mu;
  const std::size_t capacity;       // max weight of the queued items
  const Weigh<T> weigh;             // an item's weight; every item weighs 1 without it
  std::deque<T> items;              // guarded by mu
  std::size_t load = 0;             // weight of `items`, guarded by mu
  std::size_t senders = 0;          // live Sender handles, guarded by mu
  bool closed = false;              // no more sends; guarded by mu
  bool receiver_gone = false;       // guarded by mu
  WaitList receivers;               // at most the one consumer, guarded by mu
  WaitList senders_waiting;         // async senders waiting for room, guarded by mu
  std::size_t blocked_threads = 0;  // OS threads in blocking_send, guarded by mu
  std::condition_variable room_cv;  // wakes blocking_send

  std::size_t weight(const T& v) const { return weigh ? weigh(v) : 1; }
  bool has_room_locked() const { return load < capacity; }
  // An item heavier than the capacity still goes into an empty channel.
  bool fits_locked(const T& v) const { return items.empty() || load + weight(v) <= capacity; }

  // Queues v if possible; on failure v is left untouched.
  SendStatus try_push_locked(T& v) {
    if (closed) return SendStatus::Closed;
    if (!fits_locked(v)) return SendStatus::Full;
    load += weight(v);
    items.push_back(std::move(v));
    receivers.wake_all();
    // Room that is left goes to the next waiting sender (an item taken may have made room for
    // more than one).
    if (has_room_locked()) senders_waiting.wake_one();
    return SendStatus::Sent;
  }

  // As a waiting send sees it: true when queued, false when closed, nothing while full.
  std::optional<bool> try_send_locked(T& v) {
    switch (try_push_locked(v)) {
      case SendStatus::Sent: return true;
      case SendStatus::Closed: return false;
      case SendStatus::Full: return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<T> try_pop_locked() {
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    // One sender at a time: a sender that fits passes what room is left on when it has sent.
    const std::size_t freed = weight(*v);
    load -= freed;
    senders_waiting.wake_one();
    if (blocked_threads > 0) {
      if (freed == 1)
        room_cv.notify_one();
      else
        room_cv.notify_all();
    }
    return v;
  }

  // End of channel for the receiver: closed and drained.
  bool finished_locked() const { return closed && items.empty(); }

  // As a waiting receive sees it: the next item, or std::optional<T>() at the end, or nothing yet.
  std::optional<std::optional<T>> try_receive_locked() {
    if (auto v = try_pop_locked()) return std::optional<T>(std::move(*v));
    if (finished_locked()) return std::optional<T>();
    return std::nullopt;
  }

  void close_locked() {
    if (closed) return;
    closed = true;
    receivers.wake_all();
    senders_waiting.wake_all();
    room_cv.notify_all();
  }

  // What both ends offer.
  void close() {
    std::lock_guard lk(mu);
    close_locked();
  }
  bool is_closed() {
    std::lock_guard lk(mu);
    return closed;
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return items.size();
  }
  std::size_t queued_weight() {
    std::lock_guard lk(mu);
    return load;
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// A channel that holds at most `capacity` items (at least 1), or, given `weigh`, items of at most
// `capacity` in weight (an item heavier than that alone goes into an empty channel). An item's
// weight must not change while it is queued.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity,
                                               detail::Weigh<T> weigh = nullptr);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Queues without waiting. On Full or Closed `value` is left as it was.
  SendStatus try_send(T&& value) {
    std::lock_guard lk(st_->mu);
    return st_->try_push_locked(value);
  }
  SendStatus try_send(const T& value) {
    T copy(value);
    return try_send(std::move(copy));
  }

  // Waits for room, then queues. false when the channel is (or becomes) closed; the value is
  // then dropped.
  boost::asio::awaitable<bool> send(T value) {
    auto st = st_;
    co_return co_await detail::wait_until<bool>(
        st, &detail::ChannelState<T>::senders_waiting,
        [&value](detail::ChannelState<T>& s) { return s.try_send_locked(value); });
  }

  // For OS threads: parks the calling thread until there is room, then queues. false when the
  // channel is (or becomes) closed.
  bool blocking_send(T value) {
    std::unique_lock lk(st_->mu);
    for (;;) {
      if (auto sent = st_->try_send_locked(value)) return *sent;
      ++st_->blocked_threads;
      st_->room_cv.wait(lk);
      --st_->blocked_threads;
    }
  }

  // Closes the channel for every sender; queued items stay receivable.
  void close() { st_->close(); }
  bool is_closed() const { return st_->is_closed(); }
  std::size_t size() const { return st_->size(); }
  // The weight of the queued items (their number in a channel that does not weigh them).
  std::size_t queued_weight() const { return st_->queued_weight(); }

  // Branch of rt::select that sends `value` once there is room. Its result is true when sent,
  // false when the channel closed; if another branch wins, the value is dropped with the select.
  class SendSource {
   public:
    using value_type = bool;
    std::optional<bool> try_take() {
      if (!value_) return std::nullopt;
      std::lock_guard lk(st_->mu);
      auto sent = st_->try_send_locked(*value_);
      if (sent && *sent) value_.reset();
      return sent;
    }
    void subscribe(detail::WaitNode& node) {
      std::lock_guard lk(st_->mu);
      if (st_->closed || !value_ || st_->fits_locked(*value_))
        node.op->fire();
      else
        st_->senders_waiting.push_back(node);
    }
    void unsubscribe(detail::WaitNode& node) {
      std::lock_guard lk(st_->mu);
      if (node.linked) {
        st_->senders_waiting.remove(node);
      } else if (st_->has_room_locked()) {
        // We may have been the one sender woken for this room; pass the turn on.
        st_->senders_waiting.wake_one();
      }
    }

   private:
    friend class Sender;
    SendSource(std::shared_ptr<detail::ChannelState<T>> st, T v)
        : st_(std::move(st)), value_(std::move(v)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
    std::optional<T> value_;
  };
  SendSource send_source(T value) const { return SendSource(st_, std::move(value)); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity,
                                                        detail::Weigh<U> weigh);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      if (--st_->senders == 0) st_->close_locked();
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The next item; std::nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto st = st_;
    co_return co_await detail::wait_until<std::optional<T>>(
        st, &detail::ChannelState<T>::receivers,
        [](detail::ChannelState<T>& s) { return s.try_receive_locked(); });
  }

  // The next item if one is queued.
  std::optional<T> try_receive() {
    std::lock_guard lk(st_->mu);
    return st_->try_pop_locked();
  }

  // Closes the channel for sending (senders waiting for room fail); queued items stay.
  void close() { st_->close(); }
  // True once nothing more can arrive: closed and drained.
  bool is_finished() const {
    std::lock_guard lk(st_->mu);
    return st_->finished_locked();
  }
  bool is_closed() const { return st_->is_closed(); }
  std::size_t size() const { return st_->size(); }

  // Branch of rt::select: ready when an item is queued or the channel has finished; the result
  // is the item, or std::nullopt at the end.
  class Source {
   public:
    using value_type = std::optional<T>;
    std::optional<value_type> try_take() {
      std::lock_guard lk(st_->mu);
      return st_->try_receive_locked();
    }
    void subscribe(detail::WaitNode& node) {
      std::lock_guard lk(st_->mu);
      if (!st_->items.empty() || st_->finished_locked())
        node.op->fire();
      else
        st_->receivers.push_back(node);
    }
    void unsubscribe(detail::WaitNode& node) {
      std::lock_guard lk(st_->mu);
      st_->receivers.remove(node);
    }

   private:
    friend class Receiver;
    explicit Source(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
  };
  Source source() const { return Source(st_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity,
                                                        detail::Weigh<U> weigh);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_gone = true;
      st_->close_locked();
      dropped.swap(st_->items);
      st_->load = 0;
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, detail::Weigh<T> weigh) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity, weigh);
  st->senders = 1;
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace zq::rt
