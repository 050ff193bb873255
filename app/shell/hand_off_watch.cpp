/*
 * Accepts hand-offs from GLib callbacks. Each accepted connection gets a heap record with two
 * sources, one for input and one for the time limit; whichever ends the exchange removes the other
 * and then drops the record. The sources hold raw pointers to the record and to this object, so
 * none may outlive them.
 */
#include "app/shell/hand_off_watch.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <utility>

namespace zq::app {

HandOffWatch::HandOffWatch(SingleInstance& instance, std::function<void()> handed_off)
    : instance_(instance), handed_off_(std::move(handed_off)) {
  if (instance_.listen_fd() >= 0)
    listen_watch_ = g_unix_fd_add(instance_.listen_fd(), G_IO_IN, on_listen, this);
}

HandOffWatch::~HandOffWatch() {
  if (listen_watch_) g_source_remove(listen_watch_);
  for (const auto& pending : pending_) {
    g_source_remove(pending->io);
    g_source_remove(pending->timer);
  }
}

gboolean HandOffWatch::on_listen(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<HandOffWatch*>(data);
  // Accepting comes before the limit check: a connection left in the queue would keep the
  // descriptor readable and wake the loop again and again.
  auto connection = self->instance_.accept_connection();
  // None waiting, another user's, or too many at once: dropping it closes it.
  if (!connection || self->pending_.size() >= MAX_PENDING_HAND_OFFS) return G_SOURCE_CONTINUE;
  auto pending = std::make_unique<Pending>(Pending{self, std::move(connection)});
  Pending* raw = pending.get();
  raw->io =
      g_unix_fd_add(raw->connection->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    on_readable, raw);
  raw->timer = g_timeout_add(static_cast<guint>(HAND_OFF_TIME.count()), on_time_out, raw);
  self->pending_.push_back(std::move(pending));
  return G_SOURCE_CONTINUE;
}

gboolean HandOffWatch::on_readable(gint, GIOCondition, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const auto step = pending->connection->read_available();
  if (step == HandOffConnection::Step::NeedMore) return G_SOURCE_CONTINUE;
  // The owner is copied out first because forget() destroys the record. The callback runs last,
  // when nothing of this connection is left in the list.
  HandOffWatch* self = pending->owner;
  g_source_remove(pending->timer);
  self->forget(pending);  // this source ends by the return below
  if (step == HandOffConnection::Step::Done) self->handed_off_();
  return G_SOURCE_REMOVE;
}

gboolean HandOffWatch::on_time_out(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  g_source_remove(pending->io);
  pending->owner->forget(pending);
  return G_SOURCE_REMOVE;
}

void HandOffWatch::forget(Pending* pending) {
  // Erasing the entry frees the record together with the connection it owns.
  pending_.remove_if([pending](const auto& item) { return item.get() == pending; });
}

}  // namespace zq::app
