#include "runtime/wait.hpp"

#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zq::rt::detail {

namespace {

// Ties a Gate to an execution context: the context's shutdown closes the gate.
class GateService : public asio::execution_context::service {
 public:
  using key_type = GateService;
  static inline asio::execution_context::id id;

  explicit GateService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate_(std::make_shared<Gate>()) {}

  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  void shutdown() override { gate_->shutdown(); }

  std::shared_ptr<Gate> gate_;
};

}  // namespace

std::shared_ptr<Gate> gate_for(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // A context destroyed since closed its gate, so a new context at the same address is never
  // handed the old gate.
  thread_local const asio::execution_context* last_ctx = nullptr;
  thread_local std::weak_ptr<Gate> last_gate;
  if (last_ctx == &ctx) {
    if (std::shared_ptr<Gate> gate = last_gate.lock(); gate && !gate->is_closed()) return gate;
  }
  std::shared_ptr<Gate> gate = asio::use_service<GateService>(ctx).gate();
  last_ctx = &ctx;
  last_gate = gate;
  return gate;
}

void Gate::shutdown() {
  // Handlers are destroyed outside the lock: destroying a coroutine frame runs destructors that
  // unlink nodes from primitives and may fire other ops.
  std::vector<WaitOp::Handler> handlers;
  std::vector<asio::any_io_executor> work;
  // An op armed after its shard was swept sees the flag (set before the sweep) under the
  // shard's mutex and gives up.
  closed_.store(true, std::memory_order_release);
  for (Shard& shard : shards_) {
    std::lock_guard lk(shard.mu);
    while (WaitOp* op = shard.armed) {
      op->unlink_locked();
      op->state_ = WaitOp::State::Abandoned;
      handlers.push_back(op->take_handler_locked());
      work.push_back(std::move(op->work_));
    }
  }
  handlers.clear();
  work.clear();
}

void WaitOp::unlink_locked() {
  if (prev_)
    prev_->next_ = next_;
  else
    shard_->armed = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
}

WaitOp::Handler WaitOp::take_handler_locked() {
  Handler h(std::move(*handler_));
  handler_.reset();
  return h;
}

void WaitOp::complete_locked(boost::system::error_code ec) {
  state_ = State::Done;
  asio::post(ex_, [h = take_handler_locked(), ec]() mutable { std::move(h)(ec); });
  work_ = asio::any_io_executor();
}

bool WaitOp::fire() {
  std::lock_guard lk(shard_->mu);
  switch (state_) {
    case State::Idle: state_ = State::Fired; return true;
    case State::Armed:
      unlink_locked();
      complete_locked({});
      return true;
    default: return false;
  }
}

void WaitOp::cancel() {
  std::lock_guard lk(shard_->mu);
  if (state_ != State::Armed) return;
  unlink_locked();
  complete_locked(asio::error::operation_aborted);
}

void WaitOp::arm(Handler handler) {
  // The frame that holds the caller's reference may be destroyed by another thread as soon as
  // the handler is posted below; keep this op alive until arm() is done with it.
  auto keep = shared_from_this();
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->cancel();
    });
  }
  std::lock_guard lk(shard_->mu);
  handler_.emplace(std::move(handler));
  if (state_ == State::Fired) {
    complete_locked({});
    return;
  }
  // A closed gate means the context is being torn down; the frame is then destroyed with it.
  if (gate_->is_closed()) {
    state_ = State::Abandoned;
    return;
  }
  state_ = State::Armed;
  work_ = asio::prefer(ex_, asio::execution::outstanding_work.tracked);
  next_ = shard_->armed;
  if (next_) next_->prev_ = this;
  shard_->armed = this;
}

asio::awaitable<void> WaitOp::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [self = shared_from_this()](auto handler) { self->arm(Handler(std::move(handler))); },
      asio::use_awaitable);
}

void WaitList::push_back(WaitNode& node) {
  node.prev = tail_;
  node.next = nullptr;
  if (tail_)
    tail_->next = &node;
  else
    head_ = &node;
  tail_ = &node;
  node.linked = true;
}

void WaitList::push_front(WaitNode& node) {
  node.prev = nullptr;
  node.next = head_;
  if (head_)
    head_->prev = &node;
  else
    tail_ = &node;
  head_ = &node;
  node.linked = true;
}

void WaitList::remove(WaitNode& node) {
  if (!node.linked) return;
  if (node.prev)
    node.prev->next = node.next;
  else
    head_ = node.next;
  if (node.next)
    node.next->prev = node.prev;
  else
    tail_ = node.prev;
  node.prev = node.next = nullptr;
  node.linked = false;
}

void WaitList::wake_all() {
  while (WaitNode* n = head_) {
    remove(*n);
    n->op->fire();
  }
}

bool WaitList::wake_one() {
  while (WaitNode* n = head_) {
    remove(*n);
    if (n->op->fire()) return true;
  }
  return false;
}

}  // namespace zq::rt::detail
