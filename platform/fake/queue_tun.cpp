/*
 * Plays a TUN device in memory: the test queues inbound packets, the receiving side drains them
 * with wait and try_receive, and sent packets collect in a list the test can wait on. The driver
 * makes adapters and an adapter starts sessions, while ownership runs the other way: a session
 * holds its adapter and the adapter holds the driver. Each session guards its state with its own
 * mutex and one condition variable. The driver's mutex covers the fault switches, the call log and
 * the open names, which adapters also use when they start a session or are destroyed.
 */
#include "platform/fake/queue_tun.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"

namespace zq::platform::fake {

void QueueSession::push_inbound(Bytes packet) {
  {
    std::lock_guard lock(mutex_);
    inbound_.push_back(std::move(packet));
  }
  // The one condition variable serves both wait and wait_outbound, so all waiters are woken and
  // each checks its own condition; waking just one could pick the wrong one.
  changed_.notify_all();
}

std::vector<Bytes> QueueSession::take_outbound() {
  std::lock_guard lock(mutex_);
  // The list starts again from empty, so wait_outbound counts only packets not yet taken: after
  // taking 3, a wait for 1 needs a new send.
  return std::exchange(outbound_, {});
}

std::size_t QueueSession::inbound_count() const {
  std::lock_guard lock(mutex_);
  return inbound_.size();
}

std::size_t QueueSession::outbound_count() const {
  std::lock_guard lock(mutex_);
  return outbound_.size();
}

void QueueSession::set_send_room(std::optional<std::size_t> packets) {
  std::lock_guard lock(mutex_);
  send_room_ = packets;
}

void QueueSession::fail_receive() {
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  changed_.notify_all();
}

bool QueueSession::shutdown_signalled() const {
  std::lock_guard lock(mutex_);
  return shutdown_;
}

bool QueueSession::wait_outbound(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return outbound_.size() >= count; });
}

AdapterSession::Received QueueSession::try_receive(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  // Failure is checked before the queue, so packets still waiting are no longer delivered after
  // fail_receive.
  if (failed_) return {Receive::Failed, 0};
  if (inbound_.empty()) return {Receive::Empty, 0};
  Bytes packet = std::move(inbound_.front());
  inbound_.pop_front();
  std::memcpy(buffer.data(), packet.data(), std::min(buffer.size(), packet.size()));
  return {Receive::Packet, packet.size()};
}

bool QueueSession::wait() {
  std::unique_lock lock(mutex_);
  // A failure ends the wait too, but with true: the caller then learns of it from try_receive.
  // Shutdown gives false even when packets are still queued.
  changed_.wait(lock, [&] { return shutdown_ || failed_ || !inbound_.empty(); });
  return !shutdown_;
}

void QueueSession::signal_shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  changed_.notify_all();
}

bool QueueSession::send(ByteView packet) {
  {
    std::lock_guard lock(mutex_);
    // With room 2, two sends pass and the third returns false, recording nothing and waking
    // nobody. Without a value there is no limit.
    if (send_room_) {
      if (*send_room_ == 0) return false;
      --*send_room_;
    }
    outbound_.emplace_back(packet.begin(), packet.end());
  }
  changed_.notify_all();
  return true;
}

QueueAdapter::QueueAdapter(std::shared_ptr<QueueTunDriver> driver, std::string name,
                           std::uint32_t ifindex, Guid guid,
                           std::shared_ptr<RecordingRouteTable> routes)
    : driver_(std::move(driver)),
      name_(std::move(name)),
      ifindex_(ifindex),
      guid_(guid),
      routes_(std::move(routes)) {
  // When make builds the adapter, the driver's mutex is already held here, so the lock order is
  // driver first, then route table.
  if (routes_) routes_->put_link({ifindex_, name_, false, false, 0, to_hex(guid_)});
}

QueueAdapter::~QueueAdapter() {
  if (routes_) routes_->remove_link(ifindex_);
  // Destruction takes the driver's mutex, so the last reference to an adapter must not be dropped
  // while that mutex is held. The guard unlocks at the end of this body, before the driver_ member
  // is released.
  std::lock_guard lock(driver_->mutex_);
  --driver_->open_;
  auto& names = driver_->open_names_;
  // Removes one entry only, and relies on make having added the name, since erasing the end
  // iterator is not allowed.
  names.erase(std::find(names.begin(), names.end(), name_));
}

Result<std::shared_ptr<AdapterSession>> QueueAdapter::start_session() {
  std::lock_guard lock(driver_->mutex_);
  if (driver_->session_fails_) return os_error(ENOMEM);
  auto session = std::make_shared<QueueSession>();
  session->adapter_ = shared_from_this();
  // The driver keeps a weak pointer; a shared one would close the ring session, adapter, driver,
  // session, and none would be freed.
  driver_->last_session_ = session;
  return std::shared_ptr<AdapterSession>(session);
}

QueueTunDriver::QueueTunDriver(std::shared_ptr<RecordingRouteTable> routes,
                               std::uint32_t first_ifindex)
    : routes_(std::move(routes)), next_ifindex_(first_ifindex) {}

void QueueTunDriver::set_existing(std::string name, Guid guid) {
  std::lock_guard lock(mutex_);
  existing_ = {std::move(name), guid};
}
void QueueTunDriver::set_create_fails(bool fails) {
  std::lock_guard lock(mutex_);
  create_fails_ = fails;
}
void QueueTunDriver::set_create_fails_for(const Guid& guid) {
  std::lock_guard lock(mutex_);
  create_fails_for_ = guid;
}
void QueueTunDriver::set_open_fails(bool fails) {
  std::lock_guard lock(mutex_);
  open_fails_ = fails;
}
void QueueTunDriver::set_session_fails(bool fails) {
  std::lock_guard lock(mutex_);
  session_fails_ = fails;
}

std::vector<QueueTunDriver::Call> QueueTunDriver::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t QueueTunDriver::open_adapters() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::shared_ptr<QueueSession> QueueTunDriver::last_session() const {
  std::lock_guard lock(mutex_);
  // Also null once the last session has been destroyed.
  return last_session_.lock();
}

// The caller must hold mutex_. Interface indexes count up and are not reused: starting from 40,
// the second adapter gets 41 even if the first is closed.
std::shared_ptr<Adapter> QueueTunDriver::make(std::string_view name, const Guid& guid) {
  ++open_;
  open_names_.emplace_back(name);
  return std::make_shared<QueueAdapter>(shared_from_this(), std::string(name), next_ifindex_++,
                                        guid, routes_);
}

Result<std::shared_ptr<Adapter>> QueueTunDriver::create_adapter(std::string_view name,
                                                                const Guid& guid) {
  std::lock_guard lock(mutex_);
  // Logged before the checks, so refused attempts appear in calls() as well.
  calls_.push_back({Call::Create, std::string(name), guid});
  if (create_fails_ || (create_fails_for_ && *create_fails_for_ == guid) ||
      (existing_ && existing_->first == name) ||
      std::find(open_names_.begin(), open_names_.end(), name) != open_names_.end()) {
    return os_error(EEXIST);
  }
  return make(name, guid);
}

Result<std::shared_ptr<Adapter>> QueueTunDriver::open_adapter(std::string_view name) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Call::Open, std::string(name), Guid{}});
  // Open names are not checked here, so an existing adapter can be opened more than once, each
  // time with a new index and the GUID from set_existing.
  if (open_fails_ || !existing_ || existing_->first != name) return os_error(ENODEV);
  return make(name, existing_->second);
}

}  // namespace zq::platform::fake
