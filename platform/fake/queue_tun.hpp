#pragma once
// A queue-backed adapter for tests. The test plays the system: it queues packets that "arrive"
// at the adapter, reads back what the engine sent, limits the send room, and makes creation,
// opening, session start or receiving fail. When a RecordingRouteTable is given, each adapter
// appears there as a link while it is open and disappears with its routes when closed, as a
// real adapter does.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fake/recording_route_table.hpp"
#include "platform/tun.hpp"

namespace zq::platform::fake {

class QueueSession final : public AdapterSession {
 public:
  // Test side.
  void push_inbound(Bytes packet);
  std::vector<Bytes> take_outbound();
  std::size_t outbound_count() const;
  std::size_t inbound_count() const;                       // packets not yet received
  void set_send_room(std::optional<std::size_t> packets);  // none: unlimited
  void fail_receive();
  bool shutdown_signalled() const;
  // Blocks until `count` packets were sent (or the time-out passes, then false).
  bool wait_outbound(std::size_t count, std::chrono::milliseconds timeout) const;

  Received try_receive(std::span<std::uint8_t> buffer) override;
  bool wait() override;
  void signal_shutdown() override;
  bool send(ByteView packet) override;

 private:
  friend class QueueAdapter;
  std::shared_ptr<Adapter> adapter_;  // a session keeps its adapter open
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Bytes> inbound_;
  std::vector<Bytes> outbound_;
  std::optional<std::size_t> send_room_;
  bool shutdown_ = false;
  bool failed_ = false;
};

class QueueTunDriver;

class QueueAdapter final : public Adapter, public std::enable_shared_from_this<QueueAdapter> {
 public:
  QueueAdapter(std::shared_ptr<QueueTunDriver> driver, std::string name, std::uint32_t ifindex,
               Guid guid, std::shared_ptr<RecordingRouteTable> routes);
  ~QueueAdapter() override;

  std::uint32_t ifindex() const override { return ifindex_; }
  const std::string& name() const override { return name_; }
  Guid guid() const override { return guid_; }
  Result<std::shared_ptr<AdapterSession>> start_session() override;

 private:
  std::shared_ptr<QueueTunDriver> driver_;
  std::string name_;
  std::uint32_t ifindex_;
  Guid guid_;
  std::shared_ptr<RecordingRouteTable> routes_;
};

class QueueTunDriver final : public TunDriver, public std::enable_shared_from_this<QueueTunDriver> {
 public:
  explicit QueueTunDriver(std::shared_ptr<RecordingRouteTable> routes = nullptr,
                          std::uint32_t first_ifindex = 40);

  // Creating an adapter fails while one of the same name is open, as with a real device.
  // Faults: an adapter of this name "exists" (creation fails, opening works), or opening fails.
  void set_existing(std::string name, Guid guid);
  void set_create_fails(bool fails);            // every create fails
  void set_create_fails_for(const Guid& guid);  // creation with this GUID fails
  void set_open_fails(bool fails);
  void set_session_fails(bool fails);

  struct Call {
    enum Kind { Create, Open } kind;
    std::string name;
    Guid guid;
  };
  std::vector<Call> calls() const;
  // How many adapters are open now.
  std::size_t open_adapters() const;
  // The session of the adapter opened last (null when none was started).
  std::shared_ptr<QueueSession> last_session() const;

  Result<std::shared_ptr<Adapter>> create_adapter(std::string_view name, const Guid& guid) override;
  Result<std::shared_ptr<Adapter>> open_adapter(std::string_view name) override;

 private:
  friend class QueueAdapter;
  std::shared_ptr<Adapter> make(std::string_view name, const Guid& guid);

  mutable std::mutex mutex_;
  std::shared_ptr<RecordingRouteTable> routes_;
  std::uint32_t next_ifindex_;
  std::optional<std::pair<std::string, Guid>> existing_;
  bool create_fails_ = false;
  std::optional<Guid> create_fails_for_;
  bool open_fails_ = false;
  bool session_fails_ = false;
  std::vector<Call> calls_;
  std::size_t open_ = 0;
  std::vector<std::string> open_names_;  // one entry per open adapter
  std::weak_ptr<QueueSession> last_session_;
};

}  // namespace zq::platform::fake
