/*
 * Draws the compiled-in SVG once for each size and gives GTK the resulting list as the default
 * window icon. A size that cannot be drawn is left out; if none succeeds, the default stays as it
 * was.
 */
#include "app/shell/app_icon.hpp"

#include <librsvg/rsvg.h>

namespace zq::app {

void set_default_window_icon() {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(
      reinterpret_cast<const guint8*>(APP_ICON_SVG.data()), APP_ICON_SVG.size(), &error);
  if (error) g_error_free(error);
  if (!handle) return;
  GList* icons = nullptr;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
    GError* render_error = nullptr;
    const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &render_error);
    if (render_error) g_error_free(render_error);
    cairo_destroy(cr);
    if (drawn) {
      // Cairo must finish pending drawing before the pixels are read.
      cairo_surface_flush(surface);
      if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size))
        icons = g_list_append(icons, pixbuf);
    }
    cairo_surface_destroy(surface);
  }
  g_object_unref(handle);
  if (icons) gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references, so the list and the references held here are released.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace zq::app
