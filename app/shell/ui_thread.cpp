/*
 * Carries work from any thread to the GTK main loop as idle sources. Each posted function is moved
 * to the heap, run at most once and then freed by GLib.
 */
#include "app/shell/ui_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace zq::app {
namespace {

// Process-wide by nature: there is one GTK main loop per process.
std::atomic<bool> g_closed{false};
// Not atomic, so it must be set before other threads call on_ui_thread().
std::thread::id g_ui_thread;

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  // Checked again here because work may have been queued before ui_close().
  if (!g_closed.load()) (*work)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void set_ui_thread() {
  g_ui_thread = std::this_thread::get_id();
  g_closed = false;
}

bool on_ui_thread() { return std::this_thread::get_id() == g_ui_thread; }

void ui_post(std::function<void()> work) {
  if (g_closed.load()) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  free_posted);
}

void ui_close() { g_closed = true; }

}  // namespace zq::app
