#pragma once
// Who sits at this machine: the session manager's (logind's) view of a user's sessions, so that the
// control pipe can admit the desktop user without an administrator adding them to a group.
//
// A user counts when one of their sessions is active, local (not remote) and at a seat: the
// person at the keyboard and screen, as desktop policies mean "active". Sessions of ssh, of cron
// and of the background (no seat) do not count.
//
// Where no session manager runs (sd_booted() false or no /run/systemd/seats) there is no query:
// the pipe keeps its group rule alone.

#include <sys/types.h>

#include <functional>

namespace zq::win {

// True when `uid` has an active local session at a seat. Called on the accept loop for each peer
// that no other rule admits; it must answer quickly and never block.
using SessionQuery = std::function<bool(uid_t)>;

// The system's query through sd-login; empty where no session manager runs.
SessionQuery system_session_query();

}  // namespace zq::win
