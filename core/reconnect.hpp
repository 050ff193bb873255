#pragma once
// The engine's reconnect request: the service host asks the engine to connect again after the
// physical network changed. One pending signal at most; the network-change watcher takes it the
// next time it waits: while a session is up it ends that session and reconnects at once, after a
// failed round it cuts the backoff short.

#include "runtime/notify.hpp"

namespace zq::core {

using ReconnectNotify = rt::Notify;

// Signals the notification once: one waiting task wakes, or the next wait returns at once.
void request_reconnect(ReconnectNotify& notify);

}  // namespace zq::core
