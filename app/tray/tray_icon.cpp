/*
 * Turns a connection state and a theme into pixels in three steps: tray_colors picks the colours,
 * tray_svg writes them into the template, and render_svg_icon rasterises the text with librsvg on
 * a cairo surface. The result is then copied out of cairo's premultiplied words into straight RGBA
 * bytes. No state is kept between calls, and a failure at any rendering step returns the zeroed
 * image.
 */
#include "app/tray/tray_icon.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace zq::app {
namespace {

constexpr std::string_view ORANGE = "#FF9F0A";
constexpr std::string_view DOT_FILL = "#32E17B";

// These deleters let unique_ptr release the C objects on each early return in render_svg_icon.
struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct GObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};

}  // namespace

// The returned views point at string literals, so they stay valid after the call. A ring colour is
// what switches the dot on in tray_svg, and only state 2 supplies one.
TrayColors tray_colors(std::uint8_t conn, bool light_theme) {
  switch (conn) {
    case 1:  // connecting
    case 3:  // direct
      return {ORANGE, std::nullopt};
    case 2:  // up
      return light_theme ? TrayColors{"#000000", "#eeeeee"} : TrayColors{"#ffffff", "#1c1c1c"};
    default: return {light_theme ? "#6e6e6e" : "#a8a8a8", std::nullopt};
  }
}

std::string tray_svg(std::string_view glyph, std::optional<std::string_view> dot_ring) {
  std::string dot;
  if (dot_ring) {
    dot = fmt::format(
        R"svg(<circle cx="15.2" cy="15.2" r="2.6" fill="{}" stroke="{}" stroke-width="1.1"/>)svg",
        DOT_FILL, *dot_ring);
  }
  // The mask blackens the ring, widened by its stroke, but only below y = 9. This cuts a gap
  // around the ring's near side, so it seems to pass in front of the planet; above that line both
  // merge in one colour. The dot follows the rotated group, so it is painted on top and its
  // coordinates are not turned by the -22 degrees.
  return fmt::format(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 18 18" width="18" height="18">)svg"
      R"svg(<defs>)svg"
      R"svg(<path id="d" fill-rule="evenodd" d="M0.2 9 A8.8 2.9 0 1 0 17.8 9 A8.8 2.9 0 1 0 0.2 9 Z M1.8 8.6 A7.2 1.8 0 1 0 16.2 8.6 A7.2 1.8 0 1 0 1.8 8.6 Z"/>)svg"
      R"svg(<clipPath id="f"><rect x="-4" y="9" width="26" height="12"/></clipPath>)svg"
      R"svg(<mask id="c" maskUnits="userSpaceOnUse" x="-4" y="-4" width="26" height="26">)svg"
      R"svg(<rect x="-4" y="-4" width="26" height="26" fill="white"/>)svg"
      R"svg(<use xlink:href="#d" fill="black" stroke="black" stroke-width="1.8" stroke-linejoin="round" clip-path="url(#f)"/>)svg"
      R"svg(</mask>)svg"
      R"svg(</defs>)svg"
      R"svg(<g transform="rotate(-22 9 9)">)svg"
      R"svg(<circle cx="9" cy="9" r="5.2" fill="{0}" mask="url(#c)"/>)svg"
      R"svg(<path d="M2.57 6.00 A7.1 7.1 0 0 1 15.43 6.00" fill="none" stroke="{0}" stroke-width="1.15" stroke-linecap="round"/>)svg"
      R"svg(<use xlink:href="#d" fill="{0}"/>)svg"
      R"svg(</g>)svg"
      R"svg({1})svg"
      R"svg(</svg>)svg",
      glyph, dot);
}

std::uint8_t unpremultiply(std::uint8_t channel, std::uint8_t alpha) {
  if (alpha == 255) return channel;
  if (alpha == 0) return 0;
  // A channel of 60 at alpha 90 gives 60 / (90 / 255) + 0.5 = 170.5, so 170. Clamping must come
  // before the cast, because converting an out-of-range double to an integer type is undefined.
  const double straight = channel / (alpha / 255.0) + 0.5;
  return static_cast<std::uint8_t>(std::clamp(std::trunc(straight), 0.0, 255.0));
}

TrayImage render_svg_icon(std::string_view svg) {
  TrayImage image;
  std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, TRAY_ICON_SIZE, TRAY_ICON_SIZE));
  // cairo reports a failed creation through the surface's status, not through a null pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return image;

  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectDeleter> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
  if (error) g_error_free(error);
  if (!handle) return image;

  {
    // The context lives in its own block so that it is destroyed, and lets go of the surface,
    // before the pixels are read.
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    // The 18 x 18 view box fills the image: a scale without translation, its factor held as a
    // 32-bit float.
    const double scale = static_cast<double>(static_cast<float>(TRAY_ICON_SIZE) / 18.0f);
    cairo_scale(cr.get(), scale, scale);
    const RsvgRectangle viewport{0, 0, 18, 18};
    GError* render_error = nullptr;
    // A failed render may have drawn part of the icon on the surface, but image has not been
    // touched yet and is still transparent.
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &render_error)) {
      if (render_error) g_error_free(render_error);
      return image;
    }
  }
  // cairo requires a flush before its pixel memory is read directly, as drawing may still be
  // pending.
  cairo_surface_flush(surface.get());

  // cairo's ARGB32 is one native-endian 32-bit word a pixel, premultiplied.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  // The row length in bytes is cairo's choice and must not be assumed to be width * 4; the output
  // rows are packed.
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < TRAY_ICON_SIZE; ++y) {
    for (int x = 0; x < TRAY_ICON_SIZE; ++x) {
      std::uint32_t word;
      // Reading the whole word and shifting gives the same channels on either byte order; picking
      // single bytes would not.
      std::memcpy(&word, data + y * stride + x * 4, 4);
      const auto a = static_cast<std::uint8_t>(word >> 24);
      const auto r = static_cast<std::uint8_t>(word >> 16);
      const auto g = static_cast<std::uint8_t>(word >> 8);
      const auto b = static_cast<std::uint8_t>(word);
      std::uint8_t* out = &image.rgba[(y * TRAY_ICON_SIZE + x) * 4];
      out[0] = unpremultiply(r, a);
      out[1] = unpremultiply(g, a);
      out[2] = unpremultiply(b, a);
      out[3] = a;
    }
  }
  return image;
}

TrayImage render_tray_icon(std::uint8_t conn, bool light_theme) {
  const TrayColors colors = tray_colors(conn, light_theme);
  return render_svg_icon(tray_svg(colors.glyph, colors.dot_ring));
}

}  // namespace zq::app
