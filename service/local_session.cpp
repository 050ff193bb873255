#include "service/local_session.hpp"

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace zq::win {
namespace {

// The strings sd-login hands out belong to the caller.
struct FreeStrings {
  char** list;
  ~FreeStrings() {
    if (!list) return;
    for (char** item = list; *item; ++item) std::free(*item);
    std::free(list);
  }
};

bool active_local_session(uid_t uid) {
  char** sessions = nullptr;
  // require_active: only sessions in the foreground of their seat (or without a seat).
  const int count = sd_uid_get_sessions(uid, 1, &sessions);
  FreeStrings owned{sessions};
  if (count <= 0) return false;
  for (char** session = sessions; *session; ++session) {
    if (sd_session_is_active(*session) <= 0) continue;
    if (sd_session_is_remote(*session) != 0) continue;  // remote, or unknown
    char* seat = nullptr;
    const int at_seat = sd_session_get_seat(*session, &seat);
    std::free(seat);
    if (at_seat >= 0) return true;
  }
  return false;
}

}  // namespace

SessionQuery system_session_query() {
  if (sd_booted() <= 0 || ::access("/run/systemd/seats", F_OK) != 0) return {};
  return active_local_session;
}

}  // namespace zq::win
