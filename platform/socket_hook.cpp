/*
 * Keeps the hook behind one atomic pointer: it is built on the heap, then published by
 * compare-exchange, so of several racing installers one wins and the others delete their copy.
 */
#include "platform/socket_hook.hpp"

#include <atomic>

namespace zq::platform {
namespace {
std::atomic<const SocketHook*> slot{nullptr};
}

bool install_socket_hook(SocketHook hook) {
  auto* fresh = new SocketHook(std::move(hook));
  const SocketHook* expected = nullptr;
  if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

const SocketHook* socket_hook() { return slot.load(std::memory_order_acquire); }

void reset_socket_hook_for_tests() { delete slot.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace zq::platform
