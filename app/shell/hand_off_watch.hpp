#pragma once
// The running instance's side of the single-instance hand-off, on the UI thread's main loop: the
// listening socket and every hand-off connection are watched by the loop and read only when they
// have bytes, so a process that connects again and again, or stays silent, never holds up the UI.
// A connection that has not handed off within HAND_OFF_TIME is closed; at most
// MAX_PENDING_HAND_OFFS are read at once (a further one is closed at once).
//
// UI thread only.

#include <glib.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "app/shell/single_instance.hpp"

namespace zq::app {

inline constexpr std::chrono::milliseconds HAND_OFF_TIME{2000};
inline constexpr std::size_t MAX_PENDING_HAND_OFFS = 8;

class HandOffWatch {
 public:
  // Calls `handed_off` on the UI thread for every complete hand-off.
  HandOffWatch(SingleInstance& instance, std::function<void()> handed_off);
  ~HandOffWatch();
  HandOffWatch(const HandOffWatch&) = delete;
  HandOffWatch& operator=(const HandOffWatch&) = delete;

 private:
  struct Pending {
    HandOffWatch* owner;
    std::unique_ptr<HandOffConnection> connection;
    guint io = 0;
    guint timer = 0;
  };

  static gboolean on_listen(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_time_out(gpointer data);
  void forget(Pending* pending);

  SingleInstance& instance_;
  std::function<void()> handed_off_;
  guint listen_watch_ = 0;
  std::list<std::unique_ptr<Pending>> pending_;
};

}  // namespace zq::app
