/*
 * Moves packets from one blocking thread to one coroutine through a bounded queue in a state that
 * both ends share. The sender waits on a condition variable for space, queues under the mutex, and
 * writes the eventfd just when the receiver has announced that it sleeps. The receiver takes
 * packets under the same mutex and waits on the eventfd when it finds none. Each end closes by
 * setting its flag under the mutex, waking the other side and dropping its reference, so the
 * eventfd is closed with the last end.
 */
#include "platform/packet_channel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <stdexcept>

namespace zq::platform {
namespace detail {

struct PacketChannelState {
  explicit PacketChannelState(std::size_t cap)
      : capacity(cap), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // A throwing constructor skips the destructor, so a negative descriptor is never passed to
    // close.
    if (wake_fd < 0) throw std::runtime_error("packet channel: no eventfd");
  }
  ~PacketChannelState() { ::close(wake_fd); }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  const std::size_t capacity;
  const int wake_fd;

  std::mutex mutex;  // guards the fields below
  std::deque<Bytes> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool receiver_asleep = false;      // the receiver waits for the eventfd
  std::condition_variable space;     // the sender waits here while the queue is full
  std::condition_variable sleeping;  // the sender waits here for the receiver to fall asleep
};

}  // namespace detail

PacketSender::PacketSender(std::shared_ptr<detail::PacketChannelState> state)
    : state_(std::move(state)) {}

PacketSender& PacketSender::operator=(PacketSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PacketSender::~PacketSender() { close(); }

void PacketSender::close() {
  if (!state_) return;
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    // Clearing the flag by exchange gives one eventfd write per announced sleep. The write comes
    // after the unlock, so the woken receiver does not run into a mutex still held here.
    wake = std::exchange(state_->receiver_asleep, false);
  }
  if (wake) state_->wake();
  state_.reset();
}

bool PacketSender::send(Bytes packet) {
  if (!state_) return false;
  bool wake = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->space.wait(
        lock, [&] { return state_->receiver_gone || state_->queue.size() < state_->capacity; });
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(packet));
    wake = std::exchange(state_->receiver_asleep, false);
  }
  if (wake) state_->wake();
  return true;
}

// Running into the limit also gives true, so true means that the receiver still exists, not that
// it sleeps.
bool PacketSender::wait_for_sleeper(std::chrono::milliseconds limit) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  state_->sleeping.wait_for(lock, limit,
                            [&] { return state_->receiver_gone || state_->receiver_asleep; });
  return !state_->receiver_gone;
}

PacketSender::SendFrom PacketSender::send_from(const std::function<Pulled(Bytes&)>& pull) {
  if (!state_) return SendFrom::Closed;
  bool wake = false;
  {
    std::unique_lock lock(state_->mutex);
    // Space comes before the pull, so a packet taken from the source has a place in the queue.
    // `pull` runs with the mutex held and must not call into this channel, which would deadlock.
    // On Empty or Failed the sleep flag stays set, and the receiver sleeps on.
    state_->space.wait(
        lock, [&] { return state_->receiver_gone || state_->queue.size() < state_->capacity; });
    if (state_->receiver_gone) return SendFrom::Closed;
    Bytes packet;
    switch (pull(packet)) {
      case Pulled::Empty: return SendFrom::Empty;
      case Pulled::Failed: return SendFrom::Failed;
      case Pulled::Packet: break;
    }
    state_->queue.push_back(std::move(packet));
    wake = std::exchange(state_->receiver_asleep, false);
  }
  if (wake) state_->wake();
  return SendFrom::Sent;
}

PacketReceiver::PacketReceiver(std::shared_ptr<detail::PacketChannelState> state)
    : state_(std::move(state)) {}

PacketReceiver& PacketReceiver::operator=(PacketReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PacketReceiver::~PacketReceiver() { close(); }

void PacketReceiver::close() {
  if (!state_) return;
  std::deque<Bytes> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    // The swapped-out packets are freed when the function returns, after the lock is released.
    dropped.swap(state_->queue);
  }
  state_->space.notify_all();
  state_->sleeping.notify_all();
  state_.reset();
}

PacketReceiver::Take PacketReceiver::take(std::optional<Bytes>& out, bool announce_sleep,
                                          const std::function<void()>* direct) {
  if (!state_) return Take::Closed;
  bool was_full = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      // The one sender waits for space only at a full queue, so only a take from a full one has to
      // notify. With capacity 2, going from 2 to 1 notifies and going from 1 to 0 does not.
      was_full = state_->queue.size() >= state_->capacity;
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
    } else if (state_->sender_gone) {
      return Take::Closed;
    } else if (!announce_sleep) {
      if (direct) (*direct)();
      return Take::Empty;
    } else {
      // Set under the same lock as the empty check: a packet queued after it finds the flag and
      // writes the eventfd, so no wake-up is lost.
      state_->receiver_asleep = true;
    }
  }
  // `out` must be empty on entry, since it alone tells here whether a packet was taken.
  if (!out) {
    state_->sleeping.notify_one();
    return Take::Empty;
  }
  if (was_full) state_->space.notify_one();
  return Take::Packet;
}

std::optional<Bytes> PacketReceiver::try_receive() {
  std::optional<Bytes> out;
  take(out, false);
  return out;
}

std::optional<Bytes> PacketReceiver::try_receive_or(const std::function<void()>& direct) {
  std::optional<Bytes> out;
  take(out, false, &direct);
  return out;
}

boost::asio::awaitable<std::optional<Bytes>> PacketReceiver::receive() {
  // A wake-up carries no result of its own: the next round's take finds out whether a packet or
  // the sender's end caused it.
  for (;;) {
    std::optional<Bytes> out;
    switch (take(out, true)) {
      case Take::Packet: co_return out;
      case Take::Closed: co_return std::nullopt;
      case Take::Empty: break;
    }
    // The descriptor lives in this frame only: a frame that Asio destroys at shutdown takes it
    // along before the reactor goes. It never closes the eventfd, which the state owns.
    struct Borrowed {
      Borrowed(const boost::asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
      ~Borrowed() { descriptor.release(); }
      boost::asio::posix::stream_descriptor descriptor;
    };
    auto executor = co_await boost::asio::this_coro::executor;
    Borrowed wake(executor, state_->wake_fd);
    // A write that lands between the take and this wait leaves the eventfd readable, so the wait
    // still completes.
    co_await wake.descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                        boost::asio::use_awaitable);
    std::uint64_t count;
    // Sets the count back to zero; otherwise the next wait would complete at once with nothing
    // queued.
    [[maybe_unused]] auto n = ::read(state_->wake_fd, &count, sizeof count);
  }
}

std::pair<PacketSender, PacketReceiver> make_packet_channel(std::size_t capacity) {
  // With capacity 0 the test `size < capacity` could never hold and the sender would wait until
  // the receiver left, so 0 becomes 1.
  auto state = std::make_shared<detail::PacketChannelState>(capacity == 0 ? 1 : capacity);
  return {PacketSender(state), PacketReceiver(state)};
}

}  // namespace zq::platform
