#pragma once
// The bounded packet channel between the adapter reader thread and the IP stack: exactly one
// sending end, used by a plain OS thread that blocks while the channel is full, and one
// receiving end, awaited by a coroutine on an Asio executor.
//
// Closing: dropping the sender lets the receiver drain what is queued and then read "closed";
// dropping the receiver discards what is queued and makes every send, including one waiting for
// space, fail at once.
//
// The receiver sleeps on an eventfd registered with its executor's reactor for the time of the
// wait, so a receive that is pending when its io_context is destroyed is dropped by Asio itself,
// never leaked, and the receiver may outlive the io_context. The sender writes the eventfd only
// when the receiver is (about to be) asleep.
//
// Reading past an empty queue: the sender takes each packet from its source under the channel's
// lock (send_from), so a receiver that finds the queue empty may take the next packet from the
// same source itself under that lock (try_receive_or) and the order stays that of the source.
// The packet path uses this to skip the hand-over between threads while the stack is busy.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/bytes.hpp"

namespace zq::platform {

inline constexpr std::size_t PACKET_CHANNEL_CAPACITY = 512;

namespace detail {
struct PacketChannelState;
}

class PacketSender {
 public:
  PacketSender(PacketSender&&) noexcept = default;
  PacketSender& operator=(PacketSender&&) noexcept;
  ~PacketSender();

  // Queues a packet, waiting while the channel is full. False when the receiver is gone.
  bool send(Bytes packet);

  // Waits until the receiver has found the queue empty and sleeps, or at most `limit`. False
  // when the receiver is gone. While the receiver reads the source itself nothing needs
  // handing over.
  bool wait_for_sleeper(std::chrono::milliseconds limit);

  enum class Pulled { Packet, Empty, Failed };
  enum class SendFrom { Sent, Empty, Failed, Closed };
  // Waits while the channel is full, then calls `pull` under the channel's lock: Packet (with the
  // packet in its argument) queues it and gives Sent; Empty and Failed are passed on. Closed
  // when the receiver is gone, before anything is pulled.
  SendFrom send_from(const std::function<Pulled(Bytes&)>& pull);

 private:
  friend std::pair<PacketSender, class PacketReceiver> make_packet_channel(std::size_t);
  explicit PacketSender(std::shared_ptr<detail::PacketChannelState> state);
  void close();
  std::shared_ptr<detail::PacketChannelState> state_;
};

class PacketReceiver {
 public:
  PacketReceiver(PacketReceiver&&) noexcept = default;
  PacketReceiver& operator=(PacketReceiver&&) noexcept;
  ~PacketReceiver();

  // The next packet, or nothing once the sender is gone and the queue is empty. One receive at
  // a time; the coroutine's executor must stay the same across calls.
  boost::asio::awaitable<std::optional<Bytes>> receive();

  // The next packet if one is queued.
  std::optional<Bytes> try_receive();
  // The next packet if one is queued. Otherwise, while the sender is there, runs `direct` under
  // the channel's lock: it may take the next packet from the sender's source itself (see above).
  std::optional<Bytes> try_receive_or(const std::function<void()>& direct);

  // Drops the queue and fails every present and later send.
  void close();

 private:
  friend std::pair<PacketSender, PacketReceiver> make_packet_channel(std::size_t);
  explicit PacketReceiver(std::shared_ptr<detail::PacketChannelState> state);
  enum class Take { Packet, Closed, Empty };
  // Empty queue, sender there: announces sleep, or else runs `direct` (when given) under the lock.
  Take take(std::optional<Bytes>& out, bool announce_sleep,
            const std::function<void()>* direct = nullptr);
  std::shared_ptr<detail::PacketChannelState> state_;
};

std::pair<PacketSender, PacketReceiver> make_packet_channel(
    std::size_t capacity = PACKET_CHANNEL_CAPACITY);

}  // namespace zq::platform
