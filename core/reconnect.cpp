/*
 * Passes a reconnect request on to the caller's notification object.
 */
#include "core/reconnect.hpp"

namespace zq::core {

void request_reconnect(ReconnectNotify& notify) { notify.notify(); }

}  // namespace zq::core
